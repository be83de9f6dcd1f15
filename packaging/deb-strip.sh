#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# strip as Debian's dh_strip does it for programs: the symbols, and the
# compilers' .comment and .note sections, which a program does not need.
# scripts/package.sh makes it CMake's strip command for the packages.
exec strip --remove-section=.comment --remove-section=.note "$@"
