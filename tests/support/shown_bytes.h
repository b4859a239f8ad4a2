#pragma once
// Bytes as a failure message can show them: control characters as \xNN.
#include <cstdio>
#include <string>

namespace testsupport {

inline std::string shown_bytes(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace testsupport
