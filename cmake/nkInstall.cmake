# install rules and the CMake package config: filled in with the peer library
