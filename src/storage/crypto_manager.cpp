/*
 * Seals texts with AES-GCM under a key held in a file of its own and hands them out as URL-safe
 * Base64. Constructing the manager reads the key file, or creates it with random bytes when it is
 * missing; encrypt and decrypt then work from the key in memory. The decoded envelope is nonce,
 * ciphertext and tag in that order, and both directions compute their offsets from it, so a change
 * of layout or sizes makes existing data unreadable. Encryption failures throw with OpenSSL's
 * reason, while decryption failures print the cause and throw DecryptionError.
 */
#include "storage/crypto_manager.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "common/openssl_exit.h"
#include "common/paths.h"

namespace fs = std::filesystem;

namespace {

// Before the first OpenSSL call of the run (see openssl_exit.h).
[[maybe_unused]] const bool openssl_kept = keep_openssl_state_at_exit();

// A character's position is its six-bit value. The decoder builds its table from this same string,
// so the two directions cannot drift apart.
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Lets the context be freed on every way out, including the throws between set-up and the final
// step.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Takes the oldest queued error and drops the rest, so that a later failure is not explained by a
// stale one. With an empty queue the text is just what.
std::string openssl_error(const char* what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return std::string(what) + " (" + buf + ")";
}

// The key's length alone picks the AES variant. It is checked here, on use, not when the key is
// loaded, so both callers must handle nullptr before they touch the key.
const EVP_CIPHER* cipher_for(size_t key_size) {
    switch (key_size) {
        case 16:
            return EVP_aes_128_gcm();
        case 24:
            return EVP_aes_192_gcm();
        case 32:
            return EVP_aes_256_gcm();
        default:
            return nullptr;
    }
}

std::string unusable_key_text(size_t size) {
    return "key of " + std::to_string(size) + " bytes is not usable (16, 24 or 32 needed)";
}

// EVP lengths are int: feed large inputs in slices.
constexpr size_t SLICE = size_t{1} << 30;

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Reads the whole key file. false (errno kept) when it cannot be opened.
bool read_key(const fs::path& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // errno is left as open set it, because the constructor decides by it whether the key is
    // missing or merely out of reach.
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may change errno, and the message below is built from it.
            int e = errno;
            ::close(fd);
            errno = e;
            throw std::runtime_error(errno_text("Cannot read key file " + path.string()));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Creates the key file with mode 0600 from its first moment. false when it
// already exists (another process was quicker).
bool create_key(const fs::path& path, const std::string& key) {
    // O_EXCL lets just one process create the file. The others get EEXIST, and the false sends the
    // constructor back to reading.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw std::runtime_error(errno_text("Cannot create key file " + path.string()));
    }
    ::fchmod(fd, 0600);  // a umask cannot widen it, but be explicit
    // Always throws, so the code after a call to it never runs. The message is built before close
    // and unlink can change errno.
    auto fail = [&](const char* what) {
        std::string e = errno_text(std::string(what) + " " + path.string());
        ::close(fd);
        // A half-written key would be kept for ever: remove what we made.
        ::unlink(path.c_str());
        throw std::runtime_error(e);
    };
    size_t done = 0;
    while (done < key.size()) {
        ssize_t n = ::write(fd, key.data() + done, key.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write key file");
        }
        done += static_cast<size_t>(n);
    }
    // The bytes must be on disk before anything is sealed under the key: a random key lost in a
    // crash cannot be made again.
    if (::fsync(fd) != 0) fail("Cannot flush key file");
    ::close(fd);
    // The stores are about to seal data under this key: make its name durable.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    // Each started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (; i + 3 <= bytes.size(); i += 3) {
        // The bytes 4D 61 6E make v 0x4D616E, which splits into 19, 22, 5 and 46, written "TWFu".
        uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        // A single byte fills two characters, the second with four zero bits at its end: 4D gives
        // 19 and 16, so "TQ==".
        uint32_t v = uint32_t{p[i]} << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Strict on purpose of uniqueness: it accepts only text the encoder could have produced, so each
// byte string has one valid spelling. On failure out is left empty, and error may be null.
bool base64url_decode(std::string_view text, std::string& out, std::string* error) {
    static const auto table = [] {
        std::array<signed char, 256> t{};
        // -1 marks a character outside the alphabet. '=' is among them, so padding anywhere but in
        // the last two places is refused by the same check as any stray character.
        t.fill(-1);
        for (int k = 0; k < 64; ++k)
            t[static_cast<unsigned char>(ALPHABET[k])] = static_cast<signed char>(k);
        return t;
    }();
    auto fail = [&](const std::string& e) {
        if (error) *error = e;
        out.clear();
        return false;
    };
    if (text.size() % 4 != 0)
        return fail("invalid Base64: length " + std::to_string(text.size()) +
                    " is not a multiple of 4");
    size_t pad = 0;
    if (!text.empty() && text.back() == '=')
        pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    const size_t data_chars = text.size() - pad;
    for (size_t k = 0; k < data_chars; ++k) {
        if (table[static_cast<unsigned char>(text[k])] < 0)
            return fail("invalid Base64: character at position " + std::to_string(k) +
                        " is outside the URL-safe alphabet");
    }
    if (data_chars % 4 == 1) return fail("invalid Base64: bad padding");
    // The exact size, so the writes through w below need no bounds check. Six data characters give
    // 6 / 4 * 3 + 1 = 4 bytes.
    out.assign(data_chars / 4 * 3 + (data_chars % 4 ? data_chars % 4 - 1 : 0), '\0');
    char* w = out.data();
    auto at = [&](size_t k) {
        return static_cast<uint32_t>(table[static_cast<unsigned char>(text[k])]);
    };
    size_t k = 0;
    for (; k + 4 <= data_chars; k += 4) {
        const uint32_t v = (at(k) << 18) | (at(k + 1) << 12) | (at(k + 2) << 6) | at(k + 3);
        *w++ = static_cast<char>(v >> 16);
        *w++ = static_cast<char>(v >> 8);
        *w++ = static_cast<char>(v);
    }
    // Handles the last two or three characters. For "TQ==" acc becomes 0x4D0 with 12 bits; the
    // upper 8 give 4D and the four left over are zero. "TR==" would leave a 1 there and is refused
    // below.
    uint32_t acc = 0;
    int bits = 0;
    for (; k < data_chars; ++k) {
        acc = (acc << 6) | at(k);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *w++ = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Unused low bits must be zero, or two texts would decode alike.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return fail("invalid Base64: non-zero bits after the last byte");
    return true;
}

CryptoManager::CryptoManager() : CryptoManager(home_dir()) {}

CryptoManager::CryptoManager(const fs::path& home) : key_path_(home / KEY_FILE_NAME) {
    for (;;) {
        if (read_key(key_path_, key_)) return;
        // Only a missing file may lead to a new key. If the file is there but cannot be opened,
        // going on with a fresh key would make everything sealed under the old one unreadable.
        if (errno != ENOENT)
            throw std::runtime_error(errno_text("Cannot open key file " + key_path_.string()));
        std::string fresh(KEY_SIZE, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), KEY_SIZE) != 1)
            throw std::runtime_error(openssl_error("Random source failed"));
        if (create_key(key_path_, fresh)) {
            key_ = std::move(fresh);
            return;
        }
        // Someone else made it meanwhile: read theirs.
    }
}

std::string CryptoManager::encrypt(std::string_view plaintext) const {
    const EVP_CIPHER* cipher = cipher_for(key_.size());
    if (!cipher) throw std::runtime_error(unusable_key_text(key_.size()));
    // Allocated once at its final size; nonce, ciphertext and tag are written straight into their
    // places.
    std::string raw(NONCE_SIZE + plaintext.size() + TAG_SIZE, '\0');
    auto* buf = reinterpret_cast<unsigned char*>(raw.data());
    // A fresh nonce for every call: GCM loses its protection when one repeats under the same key.
    // It also makes two envelopes of the same text differ.
    if (RAND_bytes(buf, NONCE_SIZE) != 1)
        throw std::runtime_error(openssl_error("Random source failed"));
    Ctx ctx(EVP_CIPHER_CTX_new());
    const auto* key = reinterpret_cast<const unsigned char*>(key_.data());
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce given, since the nonce is read at the length set by that time.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, buf) != 1)
        throw std::runtime_error(openssl_error("Cipher set-up failed"));
    const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
    unsigned char* out = buf + NONCE_SIZE;
    // GCM puts out as many bytes as it takes in, so the ciphertext exactly fills the gap before
    // the tag. Empty plaintext skips the loop and yields an envelope of nonce and tag alone.
    for (size_t done = 0; done < plaintext.size();) {
        const int len = static_cast<int>(std::min(SLICE, plaintext.size() - done));
        int n = 0;
        if (EVP_EncryptUpdate(ctx.get(), out, &n, in + done, len) != 1)
            throw std::runtime_error(openssl_error("Encryption failed"));
        out += n;
        done += static_cast<size_t>(len);
    }
    int n = 0;
    // The tag exists only once the final step has run, so it is fetched after it. That step adds
    // no ciphertext in GCM.
    if (EVP_EncryptFinal_ex(ctx.get(), out, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE,
                            buf + NONCE_SIZE + plaintext.size()) != 1)
        throw std::runtime_error(openssl_error("Encryption failed"));
    return base64url_encode(raw);
}

std::string CryptoManager::decrypt(std::string_view envelope) const {
    // Always throws; the string return type only lets the call sites read as return statements.
    auto fail = [](const std::string& why) -> std::string {
        // Only the cause goes out, never the envelope or what it holds.
        std::cout << "Decryption failed: " << why << std::endl;
        throw DecryptionError();
    };
    std::string raw;
    std::string why;
    if (!base64url_decode(envelope, raw, &why)) return fail(why);
    // The shortest valid envelope is that of an empty text. This check must precede the
    // subtraction for n_cipher, which would otherwise wrap around to a huge size.
    if (raw.size() < NONCE_SIZE + TAG_SIZE)
        return fail("input too short: " + std::to_string(raw.size()) + " bytes, at least " +
                    std::to_string(NONCE_SIZE + TAG_SIZE) + " needed");
    const EVP_CIPHER* cipher = cipher_for(key_.size());
    if (!cipher) return fail(unusable_key_text(key_.size()));
    const auto* buf = reinterpret_cast<const unsigned char*>(raw.data());
    const size_t n_cipher = raw.size() - NONCE_SIZE - TAG_SIZE;
    Ctx ctx(EVP_CIPHER_CTX_new());
    const auto* key = reinterpret_cast<const unsigned char*>(key_.data());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, buf) != 1)
        return fail(openssl_error("cipher set-up failed"));
    std::string plain(n_cipher, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    const unsigned char* in = buf + NONCE_SIZE;
    // What lands in plain here is not yet verified; it may leave the function only after the final
    // step below has accepted the tag.
    for (size_t done = 0; done < n_cipher;) {
        const int len = static_cast<int>(std::min(SLICE, n_cipher - done));
        int n = 0;
        if (EVP_DecryptUpdate(ctx.get(), out + done, &n, in + done, len) != 1)
            return fail(openssl_error("decryption step failed"));
        done += static_cast<size_t>(len);
    }
    unsigned char tag[TAG_SIZE];
    // Copied because the control call takes a pointer to non-const data, while buf is const.
    std::memcpy(tag, buf + NONCE_SIZE + n_cipher, TAG_SIZE);
    int n = 0;
    // The expected tag has to be in place before the final step, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag) != 1)
        return fail(openssl_error("cipher set-up failed"));
    if (EVP_DecryptFinal_ex(ctx.get(), out + n_cipher, &n) != 1) {
        // Emptied so that this expected kind of failure does not turn up in the message of a later
        // one.
        ERR_clear_error();
        // Nothing of an unverified plaintext leaves this call.
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("authentication tag does not match (wrong key or altered data)");
    }
    return plain;
}

// Checks that the random source delivers and that the 128-bit and 256-bit ciphers can be had. It
// touches no key file, and the bytes drawn are thrown away.
bool probe_cryptography() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return false;
    return EVP_aes_256_gcm() != nullptr && EVP_aes_128_gcm() != nullptr;
}
