#include "core/terminal_buffer.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "core/terminal_text.h"

// The limit is at least one, as there must be room for the open line.
TerminalBuffer::TerminalBuffer(size_t max_lines) : max_lines_(std::max<size_t>(1, max_lines)) {
    clear();
}

void TerminalBuffer::clear() {
    blocks_.clear();
    // UINT64_MAX marks a slot as holding no block; its memory is kept for reuse.
    for (Opened& o : opened_) o.first = UINT64_MAX;
    Block b;
    b.first = first_number_ + count_ - 1;
    b.ends.push_back(0);
    // The open line keeps its number, so positions after it stay ordered.
    first_number_ = b.first;
    blocks_.push_back(std::move(b));
    count_ = 1;
}

std::optional<std::string> TerminalBuffer::append(std::string_view raw) {
    const std::string text = terminal_text::apply_carriage_returns(raw);
    appended_ += text.size();
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        // With no newline left, nl is npos and the whole rest is taken. That tail stays open, and
        // the next append() carries on from it.
        extend_open_line(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        close_line(false);
        rest.remove_prefix(nl + 1);
    }
    // Only the text of this call is examined, not what the open line already held.
    return terminal_text::detect_prompt(text);
}

void TerminalBuffer::push_line(std::string_view bytes) {
    appended_ += bytes.size() + 1;
    extend_open_line(bytes);
    close_line(false);
}

void TerminalBuffer::extend_open_line(std::string_view bytes) {
    while (!bytes.empty()) {
        Block* b = &blocks_.back();
        const uint32_t start = start_of(*b, b->ends.size() - 1);
        const size_t open_len = b->used - start;
        if (open_len >= MAX_LINE_BYTES) {
            close_line(true);
            continue;
        }
        size_t take = std::min(bytes.size(), MAX_LINE_BYTES - open_len);
        if (take < bytes.size()) {
            // Break before a character, never inside one.
            size_t cut = take;
            while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
            if (cut == 0 && open_len == 0) cut = take;  // not UTF-8: break anywhere
            take = cut;
        }
        if (take == 0) {
            close_line(true);
            continue;
        }
        if (b->used + take > b->cap) {
            // The open line moves to a new block with room for it.
            Block nb;
            nb.cap = static_cast<uint32_t>(std::max<size_t>(BLOCK_BYTES, open_len + take));
            nb.data = std::make_unique_for_overwrite<char[]>(nb.cap);
            nb.first = b->first + b->ends.size() - 1;
            if (open_len) std::memcpy(nb.data.get(), b->data.get() + start, open_len);
            nb.used = static_cast<uint32_t>(open_len);
            nb.ends.push_back(nb.used);
            b->ends.pop_back();
            b->used = start;
            retire_back();
            blocks_.push_back(std::move(nb));
            b = &blocks_.back();
        }
        std::memcpy(b->data.get() + b->used, bytes.data(), take);
        b->used += static_cast<uint32_t>(take);
        b->ends.back() = b->used;
        bytes.remove_prefix(take);
    }
}

void TerminalBuffer::close_line(bool continues) {
    Block& b = blocks_.back();
    if (continues) b.ends.back() |= CONTINUES;
    if (b.ends.size() >= LINES_PER_BLOCK) {
        // The new open line, empty, starts a block of its own (its text
        // is allocated when its first byte comes).
        Block nb;
        nb.first = b.first + b.ends.size();
        nb.ends.push_back(0);
        retire_back();
        blocks_.push_back(std::move(nb));
    } else {
        b.ends.push_back(b.used);
    }
    ++count_;
    while (count_ > max_lines_) evict_front();
}

void TerminalBuffer::retire_back() {
    // The last block stops growing: gone when none of its lines is kept,
    // otherwise sealed. Only the front block can have lost lines.
    Block& b = blocks_.back();
    if (b.ends.empty() || (blocks_.size() == 1 && first_number_ >= b.first + b.ends.size())) {
        forget_opened(b.first);
        blocks_.pop_back();
        return;
    }
    b.ends.shrink_to_fit();
    seal(b);
}

void TerminalBuffer::evict_front() {
    ++first_number_;
    --count_;
    const Block& f = blocks_.front();
    // Eviction only moves the numbers; text is freed a block at a time. A block of 40 lines
    // starting at 100 goes when first_number_ reaches 140.
    if (first_number_ >= f.first + f.ends.size()) {
        forget_opened(f.first);
        blocks_.pop_front();
    }
}

void TerminalBuffer::forget_opened(uint64_t first) const {
    // A later block may start at the same line number.
    for (Opened& o : opened_)
        if (o.first == first) o.first = UINT64_MAX;
}

void TerminalBuffer::seal(Block& b) {
    if (!b.data) return;
    if (b.used == 0) {
        b.data.reset();
        b.cap = 0;
        return;
    }
    // One context per thread: making one for every block costs more than
    // compressing a small one.
    struct Context {
        ZSTD_CCtx* c = ZSTD_createCCtx();
        ~Context() { ZSTD_freeCCtx(c); }
    };
    thread_local Context context;
    const size_t bound = ZSTD_compressBound(b.used);
    auto out = std::make_unique_for_overwrite<char[]>(bound);
    const size_t n = context.c ? ZSTD_compressCCtx(context.c, out.get(), bound, b.data.get(), b.used, 1)
                               : ZSTD_compress(out.get(), bound, b.data.get(), b.used, 1);
    // Text that does not shrink by a tenth stays as it is, in no more room
    // than twice its size (a block ended by its line count may hold little).
    if (ZSTD_isError(n) || n > b.used - b.used / 10) {
        if (b.used < b.cap / 2) {
            auto exact = std::make_unique_for_overwrite<char[]>(b.used);
            std::memcpy(exact.get(), b.data.get(), b.used);
            b.data = std::move(exact);
            b.cap = b.used;
        }
        return;
    }
    b.packed = std::make_unique_for_overwrite<char[]>(n);
    std::memcpy(b.packed.get(), out.get(), n);
    b.packed_size = static_cast<uint32_t>(n);
    b.data.reset();
}

const char* TerminalBuffer::text_of(const Block& b) const {
    if (b.data) return b.data.get();
    if (!b.packed) return "";  // a block that never held a byte
    for (const Opened& o : opened_)
        if (o.first == b.first) return o.data.get();
    Opened& o = opened_[next_opened_];
    next_opened_ = (next_opened_ + 1) % 2;
    if (o.cap < b.used) {
        o.data = std::make_unique_for_overwrite<char[]>(b.used);
        o.cap = b.used;
    }
    const size_t n = ZSTD_decompress(o.data.get(), o.cap, b.packed.get(), b.packed_size);
    if (ZSTD_isError(n) || n != b.used) std::abort();  // our own bytes: cannot happen
    o.first = b.first;
    return o.data.get();
}

const TerminalBuffer::Block& TerminalBuffer::block_of(uint64_t number, size_t* k) const {
    // The last block whose first line is at or before number.
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), number,
                               [](uint64_t n, const Block& b) { return n < b.first; });
    const Block& b = *(it - 1);
    *k = static_cast<size_t>(number - b.first);
    return b;
}

std::string_view TerminalBuffer::line(size_t i) const {
    if (i >= count_) return {};
    size_t k = 0;
    const Block& b = block_of(first_number_ + i, &k);
    const uint32_t s = start_of(b, k), e = end_of(b, k);
    return {text_of(b) + s, e - s};
}

bool TerminalBuffer::continues(size_t i) const {
    if (i + 1 >= count_) return false;
    size_t k = 0;
    const Block& b = block_of(first_number_ + i, &k);
    return (b.ends[k] & CONTINUES) != 0;
}

std::string TerminalBuffer::text() const {
    return text_between(0, 0, count_ - 1, SIZE_MAX);
}

std::string TerminalBuffer::text_between(size_t from, size_t from_byte, size_t to,
                                         size_t to_byte) const {
    std::string out;
    if (from >= count_) return out;
    to = std::min(to, count_ - 1);
    for (size_t i = from; i <= to; ++i) {
        std::string_view l = line(i);
        const size_t end = i == to ? std::min(to_byte, l.size()) : l.size();
        // begin is held at or below end, so a reversed range within one line gives no text instead
        // of a wrapped length.
        const size_t begin = i == from ? std::min(from_byte, end) : 0;
        out.append(l.substr(begin, end - begin));
        if (i != to && !continues(i)) out += '\n';
    }
    return out;
}

size_t TerminalBuffer::memory_bytes() const {
    size_t n = sizeof(*this);
    // Counts what is allocated, not what is filled: the full capacity of an unpacked block, the
    // exact size of a packed one.
    for (const Block& b : blocks_)
        n += sizeof(Block) + (b.data ? b.cap : b.packed_size) + b.ends.capacity() * sizeof(uint32_t);
    for (const Opened& o : opened_) n += o.cap;
    return n;
}
