/*
 * Packs terminal rows into compact byte strings and back, and keeps the strings in a line buffer
 * under a mutex. push packs a row and appends it as one line; push_plain appends raw text
 * directly, since text in the default look packs to itself. rows unpacks a range of lines, and
 * text is built on rows. pack and unpack must change together: both start from a default-made cell
 * and share the three mark bytes. The buffer's last line is open and stays empty, so the end
 * number and the size leave it out.
 */
#include "core/terminal_scrollback.h"

#include <algorithm>
#include <cstring>

namespace {
// Marks in the packed form. Cells never hold C0 controls, so these bytes
// cannot be text.
constexpr char LOOK = '\x01';   // followed by attrs, fg (3 bytes), bg (3 bytes)
constexpr char WIDE = '\x02';   // the next character takes two cells
constexpr char MARK = '\x03';   // the next character combines with the one before
// Below the buffer's line limit, so a row is always one line of it.
constexpr size_t PACKED_LIMIT = TerminalBuffer::MAX_LINE_BYTES - 64;

void put_rgb(std::string& out, uint32_t c) {
    out.push_back(static_cast<char>((c >> 16) & 0xFF));
    out.push_back(static_cast<char>((c >> 8) & 0xFF));
    out.push_back(static_cast<char>(c & 0xFF));
}

uint32_t get_rgb(const unsigned char* p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes give U+FFFD.
char32_t next_utf8(std::string_view s, size_t& i) {
    // The index passes the lead byte before any check, so each call consumes at least one byte and
    // unpack's loop ends even on broken input.
    const auto b = static_cast<unsigned char>(s[i++]);
    if (b < 0x80) return b;
    int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
    if (n < 0) return 0xFFFD;
    // The mask keeps the lead byte's payload bits: 0x1F with one byte to follow, 0x0F with two,
    // 0x07 with three.
    char32_t c = b & (0x3F >> n);
    for (int k = 0; k < n; ++k) {
        // The byte that breaks a sequence is left unread and is looked at on its own next.
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    }
    return c;
}
}  // namespace

// The extra line makes room for the open empty one. A limit of 0 is raised to 1.
TerminalScrollback::TerminalScrollback(size_t max_lines)
    : max_lines_(std::max<size_t>(1, max_lines)), buffer_(max_lines_ + 1) {}

std::string TerminalScrollback::pack(const TerminalRow& row) {
    std::string out;
    size_t end = row.cells.size();
    // Trailing blanks on the default background are not kept.
    while (end > 0) {
        const TerminalCell& c = row.cells[end - 1];
        // A reversed blank shows the foreground colour, and a cell of width 0 is the right half of
        // a wide character, so neither may be trimmed.
        if ((c.ch != 0 && c.ch != U' ') || !(c.attrs & TerminalCell::DEFAULT_BG) || c.width == 0 ||
            (c.attrs & TerminalCell::REVERSE))
            break;
        --end;
    }
    out.reserve(end + 8);
    TerminalCell look;
    // The limit is tested between cells, so an overlong row loses whole cells at its end and no
    // character is cut in half.
    for (size_t i = 0; i < end && out.size() < PACKED_LIMIT; ++i) {
        const TerminalCell& c = row.cells[i];
        if (c.width == 0) continue;
        // A look is written only where it changes; a row that keeps the default look throughout
        // holds no LOOK mark.
        if (!c.same_look(look)) {
            out.push_back(LOOK);
            out.push_back(static_cast<char>(c.attrs));
            put_rgb(out, c.fg);
            put_rgb(out, c.bg);
            look = c;
        }
        if (c.width == 2) out.push_back(WIDE);
        terminal_cells::append_utf8(out, c.ch ? c.ch : U' ');
        if (c.more) {
            // more is an index plus one into row.more, with 0 for no marks; the list there runs up
            // to a 0 entry.
            for (size_t k = c.more - 1; k < row.more.size() && row.more[k]; ++k) {
                out.push_back(MARK);
                terminal_cells::append_utf8(out, row.more[k]);
            }
        }
    }
    return out;
}

TerminalRow TerminalScrollback::unpack(std::string_view s) {
    TerminalRow row;
    TerminalCell look;
    size_t i = 0;
    bool wide = false;
    while (i < s.size()) {
        const char b = s[i];
        if (b == LOOK) {
            // A look takes 8 bytes: the mark, the attributes and two colours of 3 bytes each. With
            // fewer left, the rest is given up instead of read past its end.
            if (s.size() - i < 8) break;
            const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i + 1);
            look.attrs = p[0];
            look.fg = get_rgb(p + 1);
            look.bg = get_rgb(p + 4);
            i += 8;
            continue;
        }
        if (b == WIDE) {
            wide = true;
            ++i;
            continue;
        }
        if (b == MARK) {
            ++i;
            if (i >= s.size()) break;
            const char32_t m = next_utf8(s, i);
            if (row.cells.empty()) continue;
            // The marks of a cell are stored together, 0-ended.
            size_t base = row.cells.size() - 1;
            // After a wide character the last cell is its empty right half; the mark belongs to
            // the cell before it.
            if (row.cells[base].width == 0 && base > 0) --base;
            TerminalCell& owner = row.cells[base];
            if (!owner.more) {
                // The index has to fit in 16 bits. Once row.more is that long, marks for further
                // cells are dropped.
                if (row.more.size() + 1 >= UINT16_MAX) continue;
                owner.more = static_cast<uint16_t>(row.more.size() + 1);
            } else {
                // Marks go to the newest character, so its list is the last in row.more and
                // removing the 0 reopens it: {m, 0} becomes {m, n, 0}.
                row.more.pop_back();
            }
            row.more.push_back(m);
            row.more.push_back(0);
            continue;
        }
        TerminalCell c = look;
        c.ch = next_utf8(s, i);
        // pack writes empty cells as spaces, so a space and an empty cell both come back as 0.
        if (c.ch == U' ') c.ch = 0;
        c.width = wide ? 2 : 1;
        row.cells.push_back(c);
        if (wide) {
            TerminalCell half = look;
            half.ch = 0;
            half.width = 0;
            row.cells.push_back(half);
        }
        wide = false;
    }
    return row;
}

void TerminalScrollback::push(const TerminalRow& row) {
    // Packing needs no shared state and is done before the lock, so readers wait only for the
    // append.
    const std::string packed = pack(row);
    std::lock_guard lock(mutex_);
    buffer_.push_line(packed);
}

void TerminalScrollback::push_plain(const std::vector<std::string_view>& lines, size_t from, size_t to) {
    std::lock_guard lock(mutex_);
    for (size_t i = from; i < to && i < lines.size(); ++i) {
        // The packed form of such a row is its text without trailing blanks.
        std::string_view text = lines[i];
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        // The text must be ASCII, so this cut cannot split a character.
        buffer_.push_line(text.substr(0, PACKED_LIMIT));
    }
}

void TerminalScrollback::clear() {
    std::lock_guard lock(mutex_);
    buffer_.clear();
}

uint64_t TerminalScrollback::first_number() const {
    std::lock_guard lock(mutex_);
    return buffer_.first_number();
}

uint64_t TerminalScrollback::end_number() const {
    std::lock_guard lock(mutex_);
    return buffer_.end_number() - 1;
}

size_t TerminalScrollback::size() const {
    std::lock_guard lock(mutex_);
    return buffer_.line_count() - 1;
}

std::vector<TerminalRow> TerminalScrollback::rows(uint64_t from, uint64_t to) const {
    std::vector<TerminalRow> out;
    // One lock covers the bounds and the reads, so the index n - first stays right while another
    // thread pushes. A range left empty by the clamping gives no rows.
    std::lock_guard lock(mutex_);
    const uint64_t first = buffer_.first_number();
    const uint64_t end = buffer_.end_number() - 1;
    from = std::max(from, first);
    to = std::min(to, end);
    for (uint64_t n = from; n < to; ++n) out.push_back(unpack(buffer_.line(static_cast<size_t>(n - first))));
    return out;
}

std::string TerminalScrollback::text(uint64_t from, uint64_t to) const {
    std::string out;
    bool first_line = true;
    // rows takes the lock itself; the mutex is not recursive, so it must not be held here.
    for (const TerminalRow& r : rows(from, to)) {
        // A flag and not out.empty(), because leading blank rows add no text but still need their
        // line feed.
        if (!first_line) out.push_back('\n');
        first_line = false;
        out += r.text();
    }
    return out;
}

size_t TerminalScrollback::memory_bytes() const {
    std::lock_guard lock(mutex_);
    return buffer_.memory_bytes();
}

// ---------------------------------------------------------------------------

void terminal_cells::append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string TerminalRow::text() const {
    std::string out;
    size_t keep = 0;
    for (const TerminalCell& c : cells) {
        if (c.width == 0) continue;
        terminal_cells::append_utf8(out, c.ch ? c.ch : U' ');
        if (c.more)
            for (size_t k = c.more - 1; k < more.size() && more[k]; ++k) terminal_cells::append_utf8(out, more[k]);
        // keep marks the end of the last character that is not blank, so the resize drops trailing
        // blanks only: "a b  " is cut to 3 bytes.
        if (c.ch && c.ch != U' ') keep = out.size();
    }
    out.resize(keep);
    return out;
}
