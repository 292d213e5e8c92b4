// The system's socket declarations (AF_INET, SOCK_STREAM, ...) for code that makes its
// socket calls through OpenSSL's portable BIO_socket family.
#pragma once

#ifdef _WIN32
// Keeps wincrypt.h out: its X509_NAME and similar macros clash with OpenSSL's types.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif
