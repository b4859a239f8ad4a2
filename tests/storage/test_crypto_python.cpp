// Cross-check with an independent implementation of the same envelope and
// file forms: Python's "cryptography" package (Debian's python3-cryptography).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/atomic_file.h"
#include "storage/credentials_manager.h"
#include "storage/crypto_manager.h"
#include "storage/session_state_manager.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Runs with three arguments: the work folder, the key file and the comma-separated plaintext
// names. It opens the envelopes made by the C++ side, then seals its own for the C++ side to open.
// Each sys.exit with a text prints it to standard error and gives a nonzero status, so the first
// mismatch ends the run. An envelope is Base64 of a 12-byte nonce, the ciphertext and a 16-byte
// tag: the 16-byte "ascii" text becomes 44 bytes, so 4 * ((28 + 16 + 2) // 3) = 60 characters.
const char* kScript = R"PY(
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

work, key_file, names = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
key = open(key_file, "rb").read()
aes = AESGCM(key)

def seal(data):
    nonce = os.urandom(12)
    return base64.urlsafe_b64encode(nonce + aes.encrypt(nonce, data, None)).decode("ascii")

def open_env(text):
    raw = base64.urlsafe_b64decode(text)
    if base64.urlsafe_b64encode(raw).decode("ascii") != text:
        sys.exit("not canonical padded URL-safe Base64")
    return aes.decrypt(raw[:12], raw[12:], None)

def p(name):
    return os.path.join(work, name)

for n in names:
    plain = open(p(n + ".bin"), "rb").read()
    ours = open(p("ours_" + n + ".env"), "rb").read().decode("ascii")
    if len(ours) != 4 * ((28 + len(plain) + 2) // 3):
        sys.exit("length of " + n)
    if open_env(ours) != plain:
        sys.exit("plaintext of " + n)
    open(p("py_" + n + ".env"), "wb").write(seal(plain).encode("ascii"))

# Our saved-connections file: one envelope over four-space, ASCII-only JSON,
# the same bytes json.dumps gives, with inner envelopes in four fields.
text = open_env(open(p("ours_creds.enc"), "rb").read().decode("ascii")).decode("utf-8")
doc = json.loads(text)
if json.dumps(doc, indent=4, ensure_ascii=True) != text:
    sys.exit("saved-connections text differs from json.dumps")
for entries in doc.values():
    for e in entries:
        for f in ("pass", "key_passphrase", "host", "user"):
            if isinstance(e.get(f), str) and e[f]:
                e[f] = open_env(e[f]).decode("utf-8")
open(p("py_read_creds.json"), "w").write(json.dumps(doc, indent=4, ensure_ascii=True))

# Our session-state file: plain JSON, two secret fields enveloped.
text = open(p("ours_sessions.json"), "rb").read().decode("ascii")
doc = json.loads(text)
if json.dumps(doc, indent=4, ensure_ascii=True) != text:
    sys.exit("session-state text differs from json.dumps")
for e in doc:
    for f in ("pass", "key_passphrase"):
        if isinstance(e.get(f), str):
            e[f] = open_env(e[f]).decode("utf-8")
open(p("py_read_sessions.json"), "w").write(json.dumps(doc, indent=4, ensure_ascii=True))

# Files made here for the other side to read.
source = json.loads(open(p("source_creds.json"), encoding="utf-8").read())
for entries in source.values():
    for e in entries:
        for f in ("pass", "key_passphrase", "host", "user"):
            if isinstance(e.get(f), str) and e[f]:
                e[f] = seal(e[f].encode("utf-8"))
data = json.dumps(source, indent=4, ensure_ascii=True).encode("utf-8")
open(p("py_creds.enc"), "wb").write(seal(data).encode("ascii"))
source = json.loads(open(p("source_sessions.json"), encoding="utf-8").read())
for e in source:
    for f in ("pass", "key_passphrase"):
        if isinstance(e.get(f), str):
            e[f] = seal(e[f].encode("utf-8"))
open(p("py_sessions.json"), "w").write(json.dumps(source, indent=4, ensure_ascii=True))
print("ok")
)PY";

// Single quotes keep the shell from splitting or expanding a path. Nothing is escaped, so the
// argument must not itself contain a single quote.
std::string quote(const std::string& s) {
    return "'" + s + "'";
}

// Binary mode keeps the bytes as given, which the plaintext with all byte values needs. The stream
// closes on return, so the file is complete before the script is started.
void put(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

// Turns loaded connections into the shape of kCreds so that one comparison covers folders, entries
// and fields. Folders are added in iteration order, and that order counts, because ordered_json
// compares object members in sequence.
json as_json(const SavedConnections& s) {
    json out = json::object();
    for (const auto& [name, entries] : s) out[name] = json(entries);
    return out;
}

const json kCreds = {
    {"B\xC3\xBCro", json::array({{{"label", "web \xE2\x82\xAC"},
                                  {"protocol", "SSH"},
                                  {"host", "10.0.0.7"},
                                  {"user", "r\xC3\xB6ot"},
                                  {"port", 22},
                                  {"method", "password"},
                                  {"pass", "p\xC3\xA4ss \xF0\x9F\x8C\x8D"}},
                                 {{"label", "k"},
                                  {"protocol", "SSH"},
                                  {"host", "h"},
                                  {"user", "u"},
                                  {"port", 22},
                                  {"method", "key"},
                                  {"key_path", "/k"},
                                  {"key_passphrase", ""}}})},
    {"Empty", json::array()},
    {"Lab",
     json::array({{{"label", "t"}, {"protocol", "Telnet"}, {"host", "h"}, {"port", "23"}}})}};

// The second entry has an empty password, which here must be sealed too: the script opens "pass"
// whenever it is a string, and an empty text is no valid envelope. That differs from kCreds, where
// empty secrets are passed over. Host and user stay readable in this file.
const json kSessions = json::array({{{"protocol", "SSH"},
                                     {"host", "h"},
                                     {"user", "u"},
                                     {"port", 22},
                                     {"method", "password"},
                                     {"pass", "\xC3\xA9t\xC3\xA9"},
                                     {"label", "u@h:22"}},
                                    {{"protocol", "FTP/FTPS"},
                                     {"host", "f"},
                                     {"port", 21},
                                     {"user", ""},
                                     {"pass", ""},
                                     {"secure", false},
                                     {"label", "ftp@f"}}});

// The parameter is the key length in bytes, so the same exchange runs with AES-256, AES-192 and
// AES-128.
class CryptoPython : public testing::TestWithParam<size_t> {};

// Both sides meet only through files in the work folder: the C++ side writes its envelopes, its
// two stores and plain JSON sources, the script checks them and writes its own versions, and the
// C++ side reads those back with the same key.
TEST_P(CryptoPython, EnvelopesAndFilesAgreeBothWays) {
    const std::string python = testsupport::require_program("/usr/bin/python3");
    std::string probe;
    // Tried before the real run, so that an absent package is reported as such and not as a
    // mismatch of envelopes. The redirection brings the import error into the failure message.
    ASSERT_EQ(testsupport::run_command(
                  python + " -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>&1", &probe),
              0)
        << "python3-cryptography is missing: " << probe;

    testsupport::TempHome home;
    testsupport::TempDir work;
    // With 32 no key file is written, and the manager has to create a key of that length itself.
    // For 24 and 16 the file must be in place before CryptoManager is constructed, since that is
    // when the existing key has to be picked up.
    if (GetParam() != 32) put(home.path() / ".terminal_app.key", std::string(GetParam(), '\x42'));
    CryptoManager crypto;
    ASSERT_EQ(fs::file_size(crypto.key_path()), GetParam());

    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    // The empty text leaves nothing but nonce and tag, 28 bytes or 40 characters. The binary text
    // includes zero bytes, which would cut short any handling as C strings. The large one has
    // 2097152 + 256 bytes.
    const std::vector<std::pair<std::string, std::string>> plains{
        {"empty", ""},
        {"ascii", "plain ASCII text"},
        {"multibyte", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x8C\x8D \xE4\xB8\xAD"},
        {"binary", binary},
        {"large", std::string(2 << 20, 'L') + binary}};
    // The names double as file stems and as one unquoted command-line argument that the script
    // splits at commas, so they must contain neither commas nor characters special to the shell.
    std::string names;
    for (const auto& [name, plain] : plains) {
        put(work.path() / (name + ".bin"), plain);
        put(work.path() / ("ours_" + name + ".env"), crypto.encrypt(plain));
        names += (names.empty() ? "" : ",") + name;
    }
    // A folder of their own keeps the stores written here out of the home folder, where the
    // script's versions are to be loaded later.
    fs::create_directory(work.path() / "ours");
    SavedConnections saved;
    for (auto& [name, entries] : kCreds.items())
        saved[name] = entries.get<std::vector<ConnectionDetails>>();
    CredentialsManager(crypto, work.path() / "ours").save_credentials(saved);
    // Moves the store to the name the script reads. The rename throws if the save left no file
    // behind, so a silently failed save cannot go unnoticed.
    fs::rename(work.path() / "ours" / ".terminal_creds.enc", work.path() / "ours_creds.enc");
    SessionStateManager(crypto, work.path() / "ours")
        .save_sessions(kSessions.get<std::vector<ConnectionDetails>>());
    fs::rename(work.path() / "ours" / ".tovarin_sessions.json", work.path() / "ours_sessions.json");
    // The sources are unsealed and hold raw UTF-8, so the script starts from the intended values
    // and not from something the C++ managers have already processed.
    put(work.path() / "source_creds.json", kCreds.dump());
    put(work.path() / "source_sessions.json", kSessions.dump());
    put(work.path() / "check.py", kScript);

    std::string out;
    // Standard error is merged into the output, which lets the assertion below show the script's
    // reason for stopping.
    const int rc =
        testsupport::run_command(python + " " + quote((work.path() / "check.py").string()) + " " +
                                     quote(work.path().string()) + " " +
                                     quote(crypto.key_path().string()) + " " + names + " 2>&1",
                                 &out);
    ASSERT_EQ(rc, 0) << out;
    // An exact match means that a warning printed by Python fails the test as well, even with exit
    // status 0.
    ASSERT_EQ(out, "ok\n");

    // What Python made opens here.
    for (const auto& [name, plain] : plains)
        EXPECT_EQ(crypto.decrypt(*read_file(work.path() / ("py_" + name + ".env"))), plain) << name;
    // What we wrote reads there as what we meant.
    EXPECT_EQ(json::parse(*read_file(work.path() / "py_read_creds.json")), kCreds);
    EXPECT_EQ(json::parse(*read_file(work.path() / "py_read_sessions.json")), kSessions);
    // And Python's store files load here.
    fs::rename(work.path() / "py_creds.enc", home.path() / ".terminal_creds.enc");
    // These are the names that managers built without a folder argument look for. Loading through
    // new managers makes the result come from the files, not from anything kept in memory by the
    // earlier saves.
    fs::rename(work.path() / "py_sessions.json", home.path() / ".tovarin_sessions.json");
    EXPECT_EQ(as_json(CredentialsManager(crypto).load_credentials()), kCreds);
    EXPECT_EQ(json(SessionStateManager(crypto).load_sessions()), kSessions);
}

INSTANTIATE_TEST_SUITE_P(KeySizes, CryptoPython, testing::Values(32, 24, 16));

}  // namespace
