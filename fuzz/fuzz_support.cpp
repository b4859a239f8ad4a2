/*
 * Gives the fuzz targets one temporary folder and one CryptoManager, both held by a function-local
 * static that is built on first use. A target turns its input into file bytes with
 * encrypted_file_bytes or plain_file_bytes, writes them with put, runs a store on them and ends
 * with clean_home, so that the next input starts from the key file alone. The builders seal with
 * the same CryptoManager that the targets hand to the stores, so mutated plaintext can get past
 * decryption.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "storage/crypto_manager.h"
#include "storage/json_text.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace fuzz {
namespace {

struct Home {
    fs::path path;
    std::unique_ptr<CryptoManager> crypto;
    Home() {
        std::error_code ec;
        fs::path root =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (root / "tovarin-fuzz-XXXXXX").string();
        // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
        if (!mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
        // A fixed key, so that seeds holding envelopes mean the same every run.
        std::ofstream(path / CryptoManager::KEY_FILE_NAME, std::ios::binary)
            << std::string(CryptoManager::KEY_SIZE, '\x2a');
        // The stream above is a temporary, so the key file is flushed and closed before
        // CryptoManager is given the folder.
        crypto = std::make_unique<CryptoManager>(path);
        setenv("HOME", path.c_str(), 1);
        // The stores talk on standard output; keep libFuzzer's report readable.
        if (!std::getenv("TOVARIN_FUZZ_STDOUT")) std::freopen("/dev/null", "w", stdout);
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

Home& the_home() {
    static Home h;
    return h;
}

// Walks the document and replaces matching strings in place. With the key "pw",
// {"pw":"x","a":[{"pw":5}]} gets only "x" sealed: the 5 is no string, so it is walked into and
// left alone.
void seal_keys(json& v, const std::vector<std::string>& keys) {
    if (v.is_object()) {
        for (auto& [k, member] : v.items()) {
            if (member.is_string() && std::find(keys.begin(), keys.end(), k) != keys.end())
                member = crypto().encrypt(member.get<std::string>());
            else
                seal_keys(member, keys);
        }
    } else if (v.is_array()) {
        for (auto& item : v) seal_keys(item, keys);
    }
}

}  // namespace

const fs::path& home() {
    return the_home().path;
}
const CryptoManager& crypto() {
    return *the_home().crypto;
}

void put(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void clean_home() {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(home(), ec))
        if (e.path().filename() != CryptoManager::KEY_FILE_NAME) fs::remove_all(e.path(), ec);
}

void fail(const char* what) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

std::string encrypted_file_bytes(const uint8_t* data, size_t size,
                                 const std::vector<std::string>& sealed_keys) {
    // Without a first byte there is nothing to choose by, and size - 1 would wrap around.
    if (size == 0) return {};
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            return std::string(rest);
        case 1:
            return crypto().encrypt(rest);
        default:
            // A first byte of 5 lands here, since 5 % 3 is 2. The catch also covers an exception
            // from sealing or dumping, not just a failed parse.
            try {
                json v = json_text::parse(rest);
                seal_keys(v, sealed_keys);
                return crypto().encrypt(json_text::dump(v));
            } catch (const std::exception&) {
                return crypto().encrypt(rest);
            }
    }
}

std::string plain_file_bytes(const uint8_t* data, size_t size,
                             const std::vector<std::string>& sealed_keys) {
    if (size == 0) return {};
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) return rest;
    try {
        json v = json_text::parse(rest);
        seal_keys(v, sealed_keys);
        return json_text::dump(v);
    } catch (const std::exception&) {
        return rest;
    }
}

}  // namespace fuzz
