# send logic library
