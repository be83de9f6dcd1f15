// SPDX-License-Identifier: Apache-2.0
// OpenSSL's libraries loaded when TLS is first used rather than when the
// program starts.  Linked at start, libssl and libcrypto cost every process
// the binding of all their symbols (they are built for immediate binding)
// and the pages that relocates, some 3.4 million instructions and 144 page
// faults, though most sends and every rerun of a settled batch are plain
// HTTP or send nothing.
//
// Strategy: this header is included after OpenSSL's own, in the one file
// that calls OpenSSL (tls_connection.cpp), and names each function that
// file calls, directly or through OpenSSL's macros, as a call through a
// pointer: the first call at each place looks the function up, loading
// libssl.so.3 (which brings its libcrypto) once for the process, with
// immediate binding.  The declarations stay OpenSSL's, so each pointer has
// the function's own type; a function missing from this list is an
// undefined symbol when the program links, since nothing links OpenSSL.
#pragma once

namespace tarvik::openssl {

// The address of the function `name` in libssl.so.3 or the libcrypto it
// loads, loading them on the first call.  Throws ETlsError (nothing sent)
// when they cannot be loaded or lack the function.
void* Function(const char* name);

}  // namespace tarvik::openssl

// One place's pointer to `name`, looked up by its first call.
#define TARVIK_OPENSSL(name)                                                                     \
  ([] {                                                                                          \
    static const auto function = reinterpret_cast<decltype(&::name)>(::tarvik::openssl::Function(#name)); \
    return function;                                                                             \
  }())

#define BIO_clear_flags TARVIK_OPENSSL(BIO_clear_flags)
#define BIO_ctrl TARVIK_OPENSSL(BIO_ctrl)
#define BIO_free TARVIK_OPENSSL(BIO_free)
#define BIO_get_data TARVIK_OPENSSL(BIO_get_data)
#define BIO_get_new_index TARVIK_OPENSSL(BIO_get_new_index)
#define BIO_meth_new TARVIK_OPENSSL(BIO_meth_new)
#define BIO_meth_set_ctrl TARVIK_OPENSSL(BIO_meth_set_ctrl)
#define BIO_meth_set_destroy TARVIK_OPENSSL(BIO_meth_set_destroy)
#define BIO_meth_set_read TARVIK_OPENSSL(BIO_meth_set_read)
#define BIO_meth_set_write TARVIK_OPENSSL(BIO_meth_set_write)
#define BIO_new TARVIK_OPENSSL(BIO_new)
#define BIO_new_mem_buf TARVIK_OPENSSL(BIO_new_mem_buf)
#define BIO_s_mem TARVIK_OPENSSL(BIO_s_mem)
#define BIO_set_data TARVIK_OPENSSL(BIO_set_data)
#define BIO_set_flags TARVIK_OPENSSL(BIO_set_flags)
#define BIO_set_init TARVIK_OPENSSL(BIO_set_init)
#define ERR_clear_error TARVIK_OPENSSL(ERR_clear_error)
#define ERR_error_string_n TARVIK_OPENSSL(ERR_error_string_n)
#define ERR_get_error TARVIK_OPENSSL(ERR_get_error)
#define ERR_peek_error TARVIK_OPENSSL(ERR_peek_error)
#define ERR_peek_last_error TARVIK_OPENSSL(ERR_peek_last_error)
#define ERR_reason_error_string TARVIK_OPENSSL(ERR_reason_error_string)
#define EVP_PKEY_free TARVIK_OPENSSL(EVP_PKEY_free)
#define OPENSSL_init_ssl TARVIK_OPENSSL(OPENSSL_init_ssl)
#define OPENSSL_sk_num TARVIK_OPENSSL(OPENSSL_sk_num)
#define OPENSSL_sk_value TARVIK_OPENSSL(OPENSSL_sk_value)
#define PEM_read_bio_PrivateKey TARVIK_OPENSSL(PEM_read_bio_PrivateKey)
#define PEM_read_bio_X509 TARVIK_OPENSSL(PEM_read_bio_X509)
#define SSL_CIPHER_get_name TARVIK_OPENSSL(SSL_CIPHER_get_name)
#define SSL_CTX_ctrl TARVIK_OPENSSL(SSL_CTX_ctrl)
#define SSL_CTX_free TARVIK_OPENSSL(SSL_CTX_free)
#define SSL_CTX_new TARVIK_OPENSSL(SSL_CTX_new)
#define SSL_CTX_sess_set_new_cb TARVIK_OPENSSL(SSL_CTX_sess_set_new_cb)
#define SSL_CTX_set1_cert_store TARVIK_OPENSSL(SSL_CTX_set1_cert_store)
#define SSL_CTX_set_options TARVIK_OPENSSL(SSL_CTX_set_options)
#define SSL_CTX_set_verify TARVIK_OPENSSL(SSL_CTX_set_verify)
#define SSL_CTX_use_PrivateKey TARVIK_OPENSSL(SSL_CTX_use_PrivateKey)
#define SSL_CTX_use_certificate TARVIK_OPENSSL(SSL_CTX_use_certificate)
#define SSL_SESSION_free TARVIK_OPENSSL(SSL_SESSION_free)
#define SSL_connect TARVIK_OPENSSL(SSL_connect)
#define SSL_ctrl TARVIK_OPENSSL(SSL_ctrl)
#define SSL_free TARVIK_OPENSSL(SSL_free)
#define SSL_get0_param TARVIK_OPENSSL(SSL_get0_param)
#define SSL_get0_peer_certificate TARVIK_OPENSSL(SSL_get0_peer_certificate)
#define SSL_get_certificate TARVIK_OPENSSL(SSL_get_certificate)
#define SSL_get_current_cipher TARVIK_OPENSSL(SSL_get_current_cipher)
#define SSL_get_error TARVIK_OPENSSL(SSL_get_error)
#define SSL_get_ex_data TARVIK_OPENSSL(SSL_get_ex_data)
#define SSL_get_verify_result TARVIK_OPENSSL(SSL_get_verify_result)
#define SSL_get_version TARVIK_OPENSSL(SSL_get_version)
#define SSL_new TARVIK_OPENSSL(SSL_new)
#define SSL_peek_ex TARVIK_OPENSSL(SSL_peek_ex)
#define SSL_read_ex TARVIK_OPENSSL(SSL_read_ex)
#define SSL_session_reused TARVIK_OPENSSL(SSL_session_reused)
#define SSL_set_bio TARVIK_OPENSSL(SSL_set_bio)
#define SSL_set_ex_data TARVIK_OPENSSL(SSL_set_ex_data)
#define SSL_set_msg_callback TARVIK_OPENSSL(SSL_set_msg_callback)
#define SSL_set_session TARVIK_OPENSSL(SSL_set_session)
#define SSL_shutdown TARVIK_OPENSSL(SSL_shutdown)
#define SSL_version TARVIK_OPENSSL(SSL_version)
#define SSL_write_ex TARVIK_OPENSSL(SSL_write_ex)
#define TLS_client_method TARVIK_OPENSSL(TLS_client_method)
#define X509_LOOKUP_by_subject TARVIK_OPENSSL(X509_LOOKUP_by_subject)
#define X509_LOOKUP_ctrl TARVIK_OPENSSL(X509_LOOKUP_ctrl)
#define X509_LOOKUP_file TARVIK_OPENSSL(X509_LOOKUP_file)
#define X509_LOOKUP_hash_dir TARVIK_OPENSSL(X509_LOOKUP_hash_dir)
#define X509_NAME_dup TARVIK_OPENSSL(X509_NAME_dup)
#define X509_NAME_free TARVIK_OPENSSL(X509_NAME_free)
#define X509_NAME_print_ex TARVIK_OPENSSL(X509_NAME_print_ex)
#define X509_OBJECT_free TARVIK_OPENSSL(X509_OBJECT_free)
#define X509_OBJECT_get0_X509 TARVIK_OPENSSL(X509_OBJECT_get0_X509)
#define X509_OBJECT_new TARVIK_OPENSSL(X509_OBJECT_new)
#define X509_OBJECT_up_ref_count TARVIK_OPENSSL(X509_OBJECT_up_ref_count)
#define X509_STORE_add_lookup TARVIK_OPENSSL(X509_STORE_add_lookup)
#define X509_STORE_free TARVIK_OPENSSL(X509_STORE_free)
#define X509_STORE_get0_objects TARVIK_OPENSSL(X509_STORE_get0_objects)
#define X509_STORE_load_file TARVIK_OPENSSL(X509_STORE_load_file)
#define X509_STORE_new TARVIK_OPENSSL(X509_STORE_new)
#define X509_VERIFY_PARAM_set1_host TARVIK_OPENSSL(X509_VERIFY_PARAM_set1_host)
#define X509_VERIFY_PARAM_set1_ip_asc TARVIK_OPENSSL(X509_VERIFY_PARAM_set1_ip_asc)
#define X509_VERIFY_PARAM_set_hostflags TARVIK_OPENSSL(X509_VERIFY_PARAM_set_hostflags)
#define X509_check_private_key TARVIK_OPENSSL(X509_check_private_key)
#define X509_free TARVIK_OPENSSL(X509_free)
#define X509_get_default_cert_dir TARVIK_OPENSSL(X509_get_default_cert_dir)
#define X509_get_default_cert_dir_env TARVIK_OPENSSL(X509_get_default_cert_dir_env)
#define X509_get_default_cert_file TARVIK_OPENSSL(X509_get_default_cert_file)
#define X509_get_default_cert_file_env TARVIK_OPENSSL(X509_get_default_cert_file_env)
#define X509_get_subject_name TARVIK_OPENSSL(X509_get_subject_name)
#define X509_verify_cert_error_string TARVIK_OPENSSL(X509_verify_cert_error_string)
