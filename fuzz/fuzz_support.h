#pragma once
// Shared by the fuzz targets: one private home per process (under /dev/shm
// when there is one) with a fixed key, and ways to turn an input into a file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

class CryptoManager;

namespace fuzz {

// The private home (made on first use, removed at exit) and its key.
const std::filesystem::path& home();
const CryptoManager& crypto();

// Writes bytes as the whole file (no atomic dance: speed matters here).
void put(const std::filesystem::path& path, std::string_view bytes);
// Removes everything in home() but the key file (set-aside files included).
void clean_home();

// Aborts with a message: a property of the store did not hold.
[[noreturn]] void fail(const char* what);

// The input as the plaintext of a store: the first byte picks the way.
//  0: the rest is the file's bytes as they are;
//  1: the rest is sealed as one envelope;
//  2: the rest is parsed as JSON; strings under the given keys of objects are
//     sealed one by one; the result is dumped and sealed (a text that does
//     not parse is sealed as it is).
std::string encrypted_file_bytes(const uint8_t* data, size_t size,
                                 const std::vector<std::string>& sealed_keys);
// The same for a plain JSON file: 0 as is, 1 with the given keys sealed.
std::string plain_file_bytes(const uint8_t* data, size_t size,
                             const std::vector<std::string>& sealed_keys);

}  // namespace fuzz
