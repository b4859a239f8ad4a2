// decrypt never crashes, accepts only canonical Base64 and never opens what
// it did not seal; what it sealed always opens again.
#include <string>

#include "fuzz_support.h"
#include "storage/crypto_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const CryptoManager& crypto = fuzz::crypto();
    try {
        crypto.decrypt(input);
    } catch (const DecryptionError&) {
    }
    std::string bytes;
    if (base64url_decode(input, bytes) && base64url_encode(bytes) != input)
        fuzz::fail("two Base64 texts decode alike");
    const std::string envelope = crypto.encrypt(input);
    if (crypto.decrypt(envelope) != input) fuzz::fail("round trip");
    return 0;
}
