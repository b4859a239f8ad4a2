/*
 * Carries a session's bytes into a terminal emulator off the UI thread and brings its screens back
 * as snapshots. Writers append to a backlog in a shared state, and one job at a time on a pool
 * drains it into the emulator. A changed screen asks the UI thread for a frame; that thread paces
 * the request and posts a job which takes the snapshot and hands it to the view. Feeds and queued
 * jobs can keep the state alive after the adapter is destroyed, so posted frames reach the adapter
 * through a weak state and a guarded pointer.
 */
#include "sessions/full_terminal_adapter.h"

#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/palette.h"
#include "common/post_to_ui.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "core/terminal_emulator.h"
#include "sessions/full_terminal_view.h"

namespace {
// The strand parses this much at a time, so keys wait for at most one piece.
constexpr size_t PIECE_BYTES = 64 * 1024;
// A strand turn ends after this long and queues itself again behind others.
constexpr auto TURN = std::chrono::milliseconds(8);

WorkerPool& terminal_pool() {
    // Never destroyed, like the other pools: the process ends without joining.
    static WorkerPool* pool = new WorkerPool(2, 64, "terminal");
    return *pool;
}
}  // namespace

// Must be owned by a shared_ptr before anything is scheduled: a queued turn holds the state
// through shared_from_this(), so the emulator outlives a turn still running when the adapter goes.
struct FullTerminalFeed::State : std::enable_shared_from_this<FullTerminalFeed::State> {
    using Op = std::function<void(TerminalEmulator&)>;

    std::mutex mutex;
    std::condition_variable room;
    std::string pending;
    // Bytes of pending before this offset are already taken. Moving the offset spares shifting the
    // whole backlog for each piece.
    size_t pending_from = 0;
    std::deque<Op> inputs;
    // True from queuing a turn until a turn finds no work or sees closed. This flag is what keeps
    // two pool workers from using the emulator at once.
    bool scheduled = false;
    bool closed = false;
    // A frame was asked of the UI thread and has not been shown yet.
    std::atomic<bool> frame_asked{false};

    std::mutex sink_mutex;
    FullTerminalAdapter::Sink sink;

    std::shared_ptr<TerminalScrollback> scrollback;
    std::unique_ptr<TerminalEmulator> emulator;  // the strand's only
    std::atomic<uint64_t> parsed{0};

    // Read and written on the UI thread only.
    QPointer<FullTerminalAdapter> adapter;

    // The caller holds mutex, as for schedule_locked().
    size_t backlog_locked() const { return pending.size() - pending_from; }

    void schedule_locked() {
        if (scheduled || closed) return;
        scheduled = true;
        run_unowned([self = shared_from_this()] { self->turn(); }, terminal_pool());
    }

    void post_input(Op op) {
        std::lock_guard lock(mutex);
        if (closed) return;
        inputs.push_back(std::move(op));
        schedule_locked();
    }

    // The sink runs under sink_mutex, so the destructor, which clears it under the same lock,
    // waits for a call in progress. A sink that called set_sink() would lock itself out.
    void send(std::string_view bytes) {
        std::lock_guard lock(sink_mutex);
        if (sink) sink(std::string(bytes));
    }

    void turn() {
        const auto until = std::chrono::steady_clock::now() + TURN;
        for (;;) {
            std::deque<Op> ops;
            std::string piece;
            {
                std::lock_guard lock(mutex);
                if (closed) {
                    scheduled = false;
                    return;
                }
                // Inputs are taken whole and run before the piece, so a key waits for the piece
                // being parsed and not for the backlog behind it.
                ops.swap(inputs);
                const size_t take = std::min(PIECE_BYTES, backlog_locked());
                piece.assign(pending, pending_from, take);
                pending_from += take;
                // A drained buffer is reset at no cost; otherwise the used front is cut off only
                // once it passes 256 KB. With full 64 KB pieces that is after the fifth, at 320
                // KB.
                if (pending_from == pending.size()) {
                    pending.clear();
                    pending_from = 0;
                } else if (pending_from > BACKLOG_SHRINK) {
                    pending.erase(0, pending_from);
                    pending_from = 0;
                }
                // Cleared under the lock that saw both queues empty: a writer arriving next finds
                // scheduled false and queues a new turn. Cleared later, its bytes could lie there
                // with no turn to parse them.
                if (ops.empty() && piece.empty()) {
                    scheduled = false;
                    break;
                }
            }
            room.notify_all();
            for (Op& op : ops) op(*emulator);
            if (!piece.empty()) {
                emulator->feed(piece);
                parsed += piece.size();
            }
            if (emulator->changed()) ask_frame();
            // scheduled stays true across the requeue, so a write in between does not start a
            // second turn.
            if (std::chrono::steady_clock::now() >= until) {
                // Someone else's turn: queued again behind the pool's other work.
                run_unowned([self = shared_from_this()] { self->turn(); }, terminal_pool());
                return;
            }
        }
    }

    // The exchange lets one request through; later changes ride on it until the snapshot job
    // clears the flag.
    void ask_frame() {
        if (frame_asked.exchange(true)) return;
        post_to_ui([weak = weak_from_this()] {
            if (auto st = weak.lock())
                if (st->adapter) st->adapter->frame_due();
        });
    }

    static constexpr size_t BACKLOG_SHRINK = 256 * 1024;
};

bool FullTerminalFeed::write(std::string_view bytes) const {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.closed) return false;
    if (bytes.empty()) return true;
    s.pending.append(bytes);
    s.schedule_locked();
    return true;
}

bool FullTerminalFeed::has_room() const {
    std::lock_guard lock(state_->mutex);
    return !state_->closed && state_->backlog_locked() < FullTerminalAdapter::BACKLOG_BYTES;
}

bool FullTerminalFeed::wait_for_room(int timeout_ms) const {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.room.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return s.closed || s.backlog_locked() < FullTerminalAdapter::BACKLOG_BYTES; });
    return !s.closed && s.backlog_locked() < FullTerminalAdapter::BACKLOG_BYTES;
}

bool FullTerminalFeed::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

// ---------------------------------------------------------------------------

FullTerminalAdapter::FullTerminalAdapter(FullTerminalView* view, size_t scrollback_lines, QObject* parent)
    : QObject(parent), state_(std::make_shared<FullTerminalFeed::State>()), view_(view) {
    auto& s = *state_;
    s.adapter = this;
    s.scrollback = std::make_shared<TerminalScrollback>(scrollback_lines);
    s.emulator = std::make_unique<TerminalEmulator>(view ? view->cols() : 80, view ? view->rows() : 24, s.scrollback);
    s.emulator->set_default_colors(color(FOREGROUND_COLOR).rgb() & 0xFFFFFF, color(BACKGROUND_COLOR).rgb() & 0xFFFFFF);
    // Weak: the emulator lives in the state, which must not hold itself.
    std::weak_ptr<FullTerminalFeed::State> weak = state_;
    s.emulator->set_output([weak](std::string_view bytes) {
        if (auto st = weak.lock()) st->send(bytes);
    });
    if (!view) return;
    view->set_scrollback(s.scrollback);
    view->on_input = [weak](std::function<void(TerminalEmulator&)> op) {
        if (auto st = weak.lock()) st->post_input(std::move(op));
    };
    connect(view, &FullTerminalView::size_changed, this, [this](int c, int r) {
        // The resize takes the same queue as keys, so it keeps its order with them and the
        // emulator is touched on the strand alone.
        state_->post_input([c, r](TerminalEmulator& t) { t.resize(c, r); });
        if (size_sink_) size_sink_(c, r);
        emit size_changed(c, r);
    });
    // The first frame: an empty screen of the view's size.
    state_->ask_frame();
}

// closed is set first, so no further turn does any work and writers get false. Waiting readers are
// then woken, and the sink is cleared last, after any call in progress.
FullTerminalAdapter::~FullTerminalAdapter() {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.closed = true;
        s.inputs.clear();
        s.pending.clear();
        s.pending_from = 0;
    }
    s.room.notify_all();
    {
        std::lock_guard lock(s.sink_mutex);
        s.sink = nullptr;
    }
    if (view_) view_->on_input = nullptr;
}

void FullTerminalAdapter::set_sink(Sink sink) {
    std::lock_guard lock(state_->sink_mutex);
    state_->sink = std::move(sink);
}

void FullTerminalAdapter::set_size_sink(SizeSink sink) {
    size_sink_ = std::move(sink);
}

// The cast to unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would count as
// below 0x20 and turn into '?'. "a\nb\x1b" becomes "a\r\nb?".
std::string FullTerminalAdapter::own_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\n')
            out += "\r\n";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            out += '?';
        else
            out += c;
    }
    return out;
}

FullTerminalFeed FullTerminalAdapter::feed() const {
    return FullTerminalFeed(state_);
}

int FullTerminalAdapter::cols() const {
    return view_ ? view_->cols() : 0;
}

int FullTerminalAdapter::rows() const {
    return view_ ? view_->rows() : 0;
}

uint64_t FullTerminalAdapter::parsed_bytes() const {
    return state_->parsed.load();
}

void FullTerminalAdapter::frame_due() {
    // At most one frame every FRAME_MS: a flood costs sixty paints a
    // second, not one per read.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // With the last frame at 1000 ms and now 1005, wait is 1000 + 16 - 1005 = 11 ms. One timer is
    // enough, since the frame is built from the screen as it is when the snapshot job runs.
    const qint64 wait = last_frame_ms_ + FRAME_MS - now;
    if (wait > 0) {
        if (frame_timer_) return;
        frame_timer_ = true;
        post_to_ui_after(static_cast<int>(wait), [self = QPointer<FullTerminalAdapter>(this)] {
            if (!self) return;
            self->frame_timer_ = false;
            self->frame_due();
        });
        return;
    }
    last_frame_ms_ = now;
    std::weak_ptr<FullTerminalFeed::State> weak = state_;
    // The snapshot is taken on the strand, where the emulator may be read, and only the finished,
    // constant copy crosses to the UI thread.
    state_->post_input([weak](TerminalEmulator& t) {
        auto snap = std::make_shared<const TerminalSnapshot>(t.snapshot());
        auto st = weak.lock();
        if (!st) return;
        // Changes after this point ask for the next frame.
        st->frame_asked = false;
        post_to_ui([weak, snap = std::move(snap)]() mutable {
            if (auto live = weak.lock())
                if (live->adapter) live->adapter->show_frame(std::move(snap));
        });
    });
}

void FullTerminalAdapter::show_frame(std::shared_ptr<const TerminalSnapshot> snapshot) {
    ++frames_;
    // Read before the snapshot is moved into the view, after which the pointer here is empty.
    const QString title = QString::fromStdString(snapshot->title);
    if (view_) view_->show_snapshot(std::move(snapshot));
    if (title != title_) {
        title_ = title;
        emit title_changed(title_);
    }
}
