/*
 * Pins down the envelope format and the key file behind it. Plaintexts go through CryptoManager to
 * URL-safe Base64 text and back, then the same path is fed altered text, foreign keys and key
 * files of wrong length. Any failure to open an envelope has to end in DecryptionError with one
 * fixed message, while the cause goes to standard output; a key that cannot encrypt raises a
 * different error. The key file is made once per home, read back by later managers and never
 * replaced while it exists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "storage/atomic_file.h"
#include "storage/crypto_manager.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// The 64 characters of URL-safe Base64, with the pad sign left out so that tests can treat padding
// separately.
const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void write_raw(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

// Masks off the file type and keeps the nine permission bits. The structure starts zeroed, so a
// failed call gives 0 and not leftover memory.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Runs f and returns what it wrote to standard output.
template <class F>
std::string stdout_of(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

struct Plain {
    const char* name;
    std::string bytes;
};
// Prints the name alone, which keeps binary data and megabytes of text out of the test log.
void PrintTo(const Plain& p, std::ostream* os) {
    *os << p.name;
}

std::vector<Plain> plaintexts() {
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    // Lengths are given explicitly where zero bytes occur, because a string literal would end at
    // the first one. The binary case has 256 + 3 = 259 bytes, and the large one is just over 3
    // MiB.
    return {{"empty", ""},
            {"ascii", "hello world"},
            {"multibyte", "p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x8C\x8D"},
            {"binary_with_nuls", binary + std::string(3, '\0')},
            {"large", std::string(3 << 20, 'x') + "end"}};
}

class CryptoRoundTrip : public testing::TestWithParam<Plain> {};

TEST_P(CryptoRoundTrip, EnvelopeHasTheDocumentedFormAndDecrypts) {
    testsupport::TempHome home;
    CryptoManager crypto;
    const std::string& plain = GetParam().bytes;
    const std::string env = crypto.encrypt(plain);
    // 4 * ceil((28 + n) / 3) characters of the URL-safe alphabet, padded.
    EXPECT_EQ(env.size(), 4 * ((28 + plain.size() + 2) / 3));
    // An envelope carries 28 bytes besides the plaintext. For "hello world" that is 28 + 11 = 39
    // bytes, which makes 4 * 13 = 52 characters and no pad; for the empty text it is 28 bytes, 40
    // characters and two pads.
    const size_t pad = (3 - (28 + plain.size()) % 3) % 3;
    // With no padding the search finds nothing and returns npos; taking the minimum turns that
    // into the envelope's length.
    EXPECT_EQ(std::min(env.find_first_not_of(kAlphabet), env.size()), env.size() - pad);
    EXPECT_EQ(env.substr(env.size() - pad), std::string(pad, '='));
    EXPECT_EQ(crypto.decrypt(env), plain);
    // A fresh nonce each time.
    const std::string again = crypto.encrypt(plain);
    EXPECT_NE(again, env);
    // Sixteen characters hold exactly the first 12 bytes, the nonce. Comparing them shows that the
    // nonce itself changed and not only what follows it.
    EXPECT_NE(again.substr(0, 16), env.substr(0, 16));
    EXPECT_EQ(crypto.decrypt(again), plain);
}

INSTANTIATE_TEST_SUITE_P(Plaintexts, CryptoRoundTrip, testing::ValuesIn(plaintexts()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// The smallest valid envelope: 28 bytes are nine full groups of three and one byte over, so 36
// characters plus a last group with two pads.
TEST(CryptoManager, EmptyPlaintextGivesFortyCharactersEndingInTwoPads) {
    testsupport::TempHome home;
    CryptoManager crypto;
    const std::string env = crypto.encrypt("");
    EXPECT_EQ(env.size(), 40u);
    EXPECT_EQ(env.substr(38), "==");
}

// One changed character, anywhere and to anything, is the decryption error:
// with no padding, one pad and two pads, including the characters whose low
// bits are unused and the pads themselves.
class CryptoTamper : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(CryptoTamper, OneChangedCharacterIsAlwaysTheDecryptionError) {
    // Static, so the 3 * 48 = 144 parameter pairs share one home and one key and do not set them
    // up each time.
    static testsupport::TempHome home;
    static CryptoManager crypto;
    const auto [plain_len, pos] = GetParam();
    const std::string plain(static_cast<size_t>(plain_len), 's');
    const std::string env = crypto.encrypt(plain);
    // The lengths 6, 7 and 8 give 34, 35 and 36 bytes, which all encode to 48 characters with two,
    // one and no pads. One position range therefore covers each of them completely.
    ASSERT_EQ(env.size(), 48u);
    // Adds to the alphabet the pad, the two characters of standard Base64, and a space, dot,
    // newline and non-ASCII byte that a lenient decoder might skip.
    const std::string replacements = kAlphabet + "=+/ .\n\x80";
    std::string out = stdout_of([&] {
        for (char c : replacements) {
            // Putting the same character back would leave a valid envelope, which decrypts.
            if (c == env[static_cast<size_t>(pos)]) continue;
            std::string bad = env;
            bad[static_cast<size_t>(pos)] = c;
            EXPECT_THROW(crypto.decrypt(bad), DecryptionError) << "char " << int(c);
        }
    });
    EXPECT_EQ(out.find(plain), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Positions, CryptoTamper,
                         testing::Combine(testing::Values(6, 7, 8), testing::Range(0, 48)));

// A text that must not open, with a word that has to appear in the reported cause.
struct BadEnvelope {
    const char* name;
    std::string text;
    const char* cause;  // part of the stdout line
};
void PrintTo(const BadEnvelope& b, std::ostream* os) {
    *os << b.name;
}

class CryptoBadEnvelope : public testing::TestWithParam<BadEnvelope> {};

// The thrown message is the same for every row, so a caller cannot tell the causes apart; only the
// printed line does that.
TEST_P(CryptoBadEnvelope, EndsWithTheDecryptionErrorAndOneLine) {
    testsupport::TempHome home;
    CryptoManager crypto;
    std::string message;
    const std::string out = stdout_of([&] {
        try {
            crypto.decrypt(GetParam().text);
        } catch (const DecryptionError& e) {
            message = e.what();
        }
    });
    EXPECT_EQ(message, "Decryption failed. Corrupted data or key.");
    EXPECT_EQ(out.rfind("Decryption failed: ", 0), 0u) << out;
    EXPECT_NE(out.find(GetParam().cause), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

std::vector<BadEnvelope> bad_envelopes() {
    // One byte below the minimum of 28, but well-formed Base64, so only the length check can turn
    // it down.
    const std::string good27 = base64url_encode(std::string(27, 'a'));
    // Most Base64 rows are 40 characters or close to it, the size of a real envelope, so that
    // their form and not their length is at fault. The last row is well formed and long enough,
    // and fails only at the tag.
    return {
        {"empty", "", "too short"},
        {"not_base64", "this is not base64!", "Base64"},
        {"standard_alphabet", "ab+/" + std::string(36, 'A'), "Base64"},
        {"missing_padding", std::string(38, 'A'), "Base64"},
        {"trailing_newline", std::string(40, 'A') + "\n", "Base64"},
        {"line_break_inside", std::string(20, 'A') + "\n" + std::string(19, 'A'), "Base64"},
        {"padding_inside", "AA==" + std::string(36, 'A'), "Base64"},
        {"three_pads", std::string(37, 'A') + "===", "Base64"},
        {"four_bytes", "AAAAAA==", "too short"},
        {"twenty_seven_bytes", good27, "too short"},
        {"random_28_bytes", base64url_encode(std::string(28, '\x11')), "tag"},
    };
}

INSTANTIATE_TEST_SUITE_P(Inputs, CryptoBadEnvelope, testing::ValuesIn(bad_envelopes()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(CryptoManager, KeyFileIsMadeOwnerOnlyOnceAndReadBack) {
    // The mode must come out as 0600 under each mask: 0 would expose a file whose mode was left to
    // the default, 022 is a common setting, and 077 already removes group and other access.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        testsupport::TempHome home;
        // The mask belongs to the whole process, so the old one is put back before the checks
        // begin.
        const mode_t old = ::umask(mask);
        std::string env;
        fs::path key_path;
        {
            // This manager is gone after the block; what opens the envelope later is the key read
            // from disk.
            CryptoManager first;
            key_path = first.key_path();
            env = first.encrypt("secret");
        }
        ::umask(old);
        EXPECT_EQ(key_path, home.path() / ".terminal_app.key");
        EXPECT_EQ(fs::file_size(key_path), 32u);
        EXPECT_EQ(mode_of(key_path), 0600u) << "umask " << mask;
        const std::string key = *read_file(key_path);
        CryptoManager second;
        EXPECT_EQ(second.decrypt(env), "secret");
        // Reading the key back must not rewrite the file.
        EXPECT_EQ(*read_file(key_path), key);
        // A deleted key file gives a new key: old envelopes no longer open.
        fs::remove(key_path);
        CryptoManager third;
        EXPECT_NE(*read_file(key_path), key);
        // The capture only keeps the printed failure line out of the test log.
        stdout_of([&] { EXPECT_THROW(third.decrypt(env), DecryptionError); });
    }
}

TEST(CryptoManager, TwoHomesHaveDifferentKeys) {
    testsupport::TempDir a, b;
    // The folder is passed in here, so two managers with separate keys can live side by side in
    // one process.
    CryptoManager ca(a.path()), cb(b.path());
    EXPECT_NE(*read_file(ca.key_path()), *read_file(cb.key_path()));
    stdout_of([&] { EXPECT_THROW(cb.decrypt(ca.encrypt("x")), DecryptionError); });
}

// Size is the length of the key file in bytes, and usable says whether AES accepts a key of that
// length.
struct KeyCase {
    const char* name;
    size_t size;
    bool usable;
};

class CryptoKeyLength : public testing::TestWithParam<KeyCase> {};

TEST_P(CryptoKeyLength, KeyFileIsUsedAsFoundAndNeverReplaced) {
    testsupport::TempHome home;
    const fs::path key_path = home.path() / ".terminal_app.key";
    const std::string key(GetParam().size, '\x5a');
    // The file is planted before the manager is built, so the constructor finds a key and has no
    // reason to make one.
    write_raw(key_path, key);
    CryptoManager crypto;
    if (GetParam().usable) {
        const std::string env = crypto.encrypt("data");
        EXPECT_EQ(crypto.decrypt(env), "data");
    } else {
        // Construction has passed even with a bad length; the error belongs to the first use.
        EXPECT_THROW(crypto.encrypt("data"), std::runtime_error);
        // EXPECT_THROW also accepts derived types and hides the message, so the call is made again
        // to rule out the decryption error and to read the text.
        try {
            crypto.encrypt("data");
        } catch (const DecryptionError&) {
            ADD_FAILURE() << "encrypt must not fail with the decryption error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("not usable"), std::string::npos);
        }
        // An envelope made under a valid key still ends with the decryption error.
        testsupport::TempDir other;
        // Made elsewhere under a valid key, so nothing is wrong with the envelope and the refusal
        // can only come from this home's key.
        const std::string env = CryptoManager(other.path()).encrypt("data");
        const std::string out =
            stdout_of([&] { EXPECT_THROW(crypto.decrypt(env), DecryptionError); });
        EXPECT_NE(out.find("not usable"), std::string::npos) << out;
    }
    // A second start over the same file must keep it as well, even when its length is wrong:
    // replacing the key would lock out whatever it had encrypted.
    CryptoManager again;
    EXPECT_EQ(*read_file(key_path), key);
}

// AES takes 16, 24 or 32 bytes. The values 31 and 33 sit on either side of the longest, and 64
// shows that a longer file is not cut down to fit.
INSTANTIATE_TEST_SUITE_P(Sizes, CryptoKeyLength,
                         testing::Values(KeyCase{"aes128", 16, true}, KeyCase{"aes192", 24, true},
                                         KeyCase{"aes256", 32, true}, KeyCase{"empty", 0, false},
                                         KeyCase{"one", 1, false}, KeyCase{"short", 31, false},
                                         KeyCase{"long", 33, false}, KeyCase{"double", 64, false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(CryptoManager, KeyFileThatCannotBeReadOrWrittenFailsTheConstructor) {
    testsupport::TempDir dir;
    // A folder where the key file should be cannot be read.
    fs::create_directory(dir.path() / ".terminal_app.key");
    // A key path that exists but cannot be read must stop the constructor; treating it as missing
    // would mean trying to write a new key over it.
    EXPECT_THROW(CryptoManager{dir.path()}, std::runtime_error);
    EXPECT_TRUE(fs::is_directory(dir.path() / ".terminal_app.key"));
    // A home that does not exist cannot take a new key file.
    EXPECT_THROW(CryptoManager{dir.path() / "absent"}, std::runtime_error);
    // The missing home is not created along the way.
    EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(CryptoManager, ParallelCallsShareOneKeySafely) {
    testsupport::TempHome home;
    // Const, so the threads can only use calls that promise not to change the manager.
    const CryptoManager crypto;
    constexpr int kThreads = 8, kEach = 300;
    // Sized before the threads start. Each thread appends only to the list at its own index, so
    // the lists need no lock.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string plain =
                    "thread " + std::to_string(t) + " item " + std::to_string(i);
                std::string env = crypto.encrypt(plain);
                // Failures are counted in an atomic and checked once after the threads have ended.
                if (crypto.decrypt(env) != plain) ++failures;
                made[t].push_back(std::move(env));
            }
        });
    // The lists may be read only after every thread has been joined.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    std::set<std::string> nonces;
    for (auto& list : made)
        for (auto& env : list) nonces.insert(env.substr(0, 16));  // 12 bytes of nonce
    // A set drops repeats, so a size of 8 * 300 = 2400 means that no nonce was used twice under
    // the one key.
    EXPECT_EQ(nonces.size(), size_t{kThreads * kEach});
}

TEST(Base64Url, StrictDecoderAcceptsOnlyCanonicalText) {
    struct Row {
        std::string text;
        bool ok;
        std::string bytes;
    };
    // In "YQ==" the Q is 010000: two bits finish the letter a and four zero bits are left over. In
    // "YR==" the R is 010001, so the leftover bits are not zero and the text is refused, although
    // a lax decoder would also read a. "-_-_" is accepted, while "+/+/", the same bits in the
    // standard alphabet, is not.
    const std::vector<Row> rows{
        {"", true, ""},          {"-_-_", true, "\xfb\xff\xbf"},
        {"YQ==", true, "a"},     {"YWI=", true, "ab"},
        {"YWJj", true, "abc"},   {"YR==", false, ""},  // unused bits set
        {"YWJ=", false, ""},     {"YQ", false, ""},
        {"Y===", false, ""},     {"+/+/", false, ""},
        {"YQ==YQ==", false, ""},
    };
    for (const auto& row : rows) {
        std::string out;
        EXPECT_EQ(base64url_decode(row.text, out), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(out, row.bytes) << row.text;
            // Encoding the result must give the input again, so each byte string has exactly one
            // accepted text.
            EXPECT_EQ(base64url_encode(out), row.text);
        }
    }
}

}  // namespace
