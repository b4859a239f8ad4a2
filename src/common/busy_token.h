#pragma once
// A share of a loading overlay. begin_busy(text) of a host gives one; while
// it lives the overlay shows, and destroying it (or end()) takes back what it
// showed, whoever else still shows something there. Tokens of several
// sessions so never hide each other's overlay. Move-only.
//
// Use it on the UI thread; from another thread every call (the destructor
// included) is posted to the UI thread, in order, so a token held by work on
// a worker is safe, as long as one thread at a time uses it (the token itself
// is not locked). A token whose overlay has gone does nothing.
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/post_to_ui.h"

// What a token reports to: an overlay, or a test's recorder. UI thread only;
// id tells the tokens apart.
class BusySink {
  public:
    virtual ~BusySink() = default;
    virtual void busy_message(std::uint64_t id, const QString& text) = 0;
    virtual void busy_progress(std::uint64_t id, const QString& line) = 0;
    virtual void busy_fraction(std::uint64_t id, std::optional<double> fraction) = 0;
    virtual void busy_cancel(std::uint64_t id, std::function<void()> on_cancel) = 0;
    virtual void busy_end(std::uint64_t id) = 0;
};

class BusyToken {
  public:
    // Inert: shows nothing (a host without an overlay gives this).
    BusyToken() = default;
    BusyToken(std::weak_ptr<BusySink> sink, std::uint64_t id) : sink_(std::move(sink)), id_(id) {}
    BusyToken(BusyToken&& other) noexcept
        : sink_(std::exchange(other.sink_, {})), id_(std::exchange(other.id_, 0)) {}
    BusyToken& operator=(BusyToken&& other) noexcept {
        if (this != &other) {
            end();
            sink_ = std::exchange(other.sink_, {});
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    BusyToken(const BusyToken&) = delete;
    BusyToken& operator=(const BusyToken&) = delete;
    ~BusyToken() { end(); }

    // The overlay's first line.
    void set_message(const QString& text) {
        send([text](BusySink& s, std::uint64_t id) { s.busy_message(id, text); });
    }
    // The progress line under it.
    void set_progress(const QString& line) {
        send([line](BusySink& s, std::uint64_t id) { s.busy_progress(id, line); });
    }
    // The progress bar beside the progress line (0..1); nullopt hides it.
    void set_fraction(std::optional<double> fraction) {
        send([fraction](BusySink& s, std::uint64_t id) { s.busy_fraction(id, fraction); });
    }
    // The "Cancel" button; an empty function hides it. It runs on the UI thread.
    void set_cancel(std::function<void()> on_cancel) {
        send([fn = std::move(on_cancel)](BusySink& s, std::uint64_t id) { s.busy_cancel(id, fn); });
    }
    // Takes back what the token showed; later calls do nothing.
    void end() {
        send([](BusySink& s, std::uint64_t id) { s.busy_end(id); });
        sink_.reset();
        id_ = 0;
    }
    bool active() const { return id_ != 0; }

  private:
    template <class F>
    void send(F f) const {
        if (!id_) return;
        if (on_ui_thread()) {
            if (auto s = sink_.lock()) f(*s, id_);
            return;
        }
        post_to_ui([w = sink_, id = id_, f = std::move(f)] {
            if (auto s = w.lock()) f(*s, id);
        });
    }

    std::weak_ptr<BusySink> sink_;
    std::uint64_t id_ = 0;
};
