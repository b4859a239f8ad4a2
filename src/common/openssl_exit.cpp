#include "common/openssl_exit.h"

#include <openssl/crypto.h>

bool keep_openssl_state_at_exit() {
    // Only OpenSSL's first initialisation decides; later calls change nothing.
    [[maybe_unused]] static const int once = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return true;
}
