#include "core/alternate_screen_filter.h"

#include <cstring>

namespace {
constexpr char ESC = 0x1b;
constexpr char BEL = 0x07;
constexpr char CAN = 0x18;
constexpr char SUB = 0x1a;
// Numbers past this are no mode of interest; they stop growing here.
constexpr unsigned PARAM_CAP = 100000;

bool switches_screen(unsigned mode) {
    return mode == 47 || mode == 1047 || mode == 1049;
}
}  // namespace

void AlternateScreenFilter::feed(std::string_view data, std::string& out) {
    size_t i = 0;
    while (i < data.size()) {
        if (state_ == State::Ground) {
            // Text runs pass (or drop) whole, up to the next escape.
            const void* hit = std::memchr(data.data() + i, ESC, data.size() - i);
            const size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - data.data())
                                   : data.size();
            if (!alternate_) out.append(data, i, end - i);
            i = end;
            if (i == data.size()) break;
        }
        const char c = data[i++];
        // The sequence's own bytes go with the screen it started on.
        if (!alternate_) out.push_back(c);
        switch (state_) {
            case State::Ground:
                if (c == ESC) state_ = State::Escape;
                break;
            case State::Escape:
                escape(c);
                break;
            case State::Csi:
                csi(c);
                break;
            case State::String:
                if (c == BEL || c == CAN || c == SUB || ++string_bytes_ > MAX_STRING_BYTES)
                    state_ = State::Ground;
                else if (c == ESC)
                    state_ = State::StringEscape;
                break;
            case State::StringEscape:
                if (c == '\\')
                    state_ = State::Ground;
                else
                    escape(c);  // the escape ended the string and begins anew
                break;
        }
    }
}

void AlternateScreenFilter::escape(char c) {
    switch (c) {
        case '[':
            state_ = State::Csi;
            private_ = false;
            switches_ = false;
            param_ = 0;
            return;
        case ']':
        case 'P':
        case 'X':
        case '^':
        case '_':
            state_ = State::String;
            string_bytes_ = 0;
            return;
        case 'c':  // a full reset shows the main screen
            alternate_ = false;
            state_ = State::Ground;
            return;
        case ESC:
            state_ = State::Escape;
            return;
        case CAN:
        case SUB:
            state_ = State::Ground;
            return;
        default:
            // Intermediates wait for their final byte; anything else ends it.
            if (c < 0x20 || (c >= 0x20 && c <= 0x2f)) return;
            state_ = State::Ground;
    }
}

void AlternateScreenFilter::csi(char c) {
    if (c >= '0' && c <= '9') {
        if (param_ < PARAM_CAP) param_ = param_ * 10 + static_cast<unsigned>(c - '0');
    } else if (c == ';' || c == ':') {
        if (switches_screen(param_)) switches_ = true;
        param_ = 0;
    } else if (c == '?') {
        private_ = true;
    } else if (c >= 0x40 && c <= 0x7e) {
        csi_final(c);
        state_ = State::Ground;
    } else if (c == ESC) {
        state_ = State::Escape;
    } else if (c == CAN || c == SUB) {
        state_ = State::Ground;
    }
    // Other controls act inside a sequence and leave it open; other bytes
    // (intermediates, markers) leave the numbers as they are.
}

void AlternateScreenFilter::csi_final(char c) {
    if (switches_screen(param_)) switches_ = true;
    if (!private_ || !switches_) return;
    if (c == 'h') alternate_ = true;
    if (c == 'l') alternate_ = false;
}
