#pragma once
// The process ends without joining its threads: pool workers, the shell
// reader and the keepalive thread may still free an SSH connection (and with
// it OpenSSL objects) while the main thread runs the exit handlers. OpenSSL's
// own exit handler would free its global state (locks, providers) under them,
// so it is turned off; the memory goes back with the process.
//
// The choice is OpenSSL's first initialisation, so every file that calls
// OpenSSL (directly, or through libssh or libcurl) calls this from a
// namespace-scope initialiser, before main. Returns true.
bool keep_openssl_state_at_exit();
