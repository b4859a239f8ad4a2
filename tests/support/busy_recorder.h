#pragma once
// Keeps what busy tokens report, in order, for hosts of tests and benchmarks:
// alone (a host without a window), or passing each report on to a real
// window's token as well. UI thread only.
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/busy_token.h"

namespace testsupport {

class BusyRecorder : public BusySink, public std::enable_shared_from_this<BusyRecorder> {
  public:
    static std::shared_ptr<BusyRecorder> make() { return std::make_shared<BusyRecorder>(); }

    // A token shown with text; its reports are kept here and go on to inner.
    BusyToken begin(const QString& text, BusyToken inner = {}) {
        const std::uint64_t id = next_id_++;
        messages.push_back(text);
        event("overlay " + text.toStdString());
        inner_.emplace(id, std::move(inner));
        return BusyToken(weak_from_this(), id);
    }
    // Tokens that have not ended yet.
    std::size_t live() const { return inner_.size(); }

    void busy_message(std::uint64_t id, const QString& text) override {
        messages.push_back(text);
        if (auto* t = inner(id)) t->set_message(text);
    }
    void busy_progress(std::uint64_t id, const QString& line) override {
        lines.push_back(line);
        if (auto* t = inner(id)) t->set_progress(line);
    }
    void busy_fraction(std::uint64_t id, std::optional<double> fraction) override {
        fractions.push_back(fraction);
        if (auto* t = inner(id)) t->set_fraction(fraction);
    }
    void busy_cancel(std::uint64_t id, std::function<void()> on_cancel) override {
        last_cancel = on_cancel;
        if (auto* t = inner(id)) t->set_cancel(std::move(on_cancel));
    }
    void busy_end(std::uint64_t id) override {
        auto it = inner_.find(id);
        if (it == inner_.end()) return;
        ++ended;
        event("overlay hidden");
        inner_.erase(it);  // ends the window's token too
    }

    void clear() {
        messages.clear();
        lines.clear();
        fractions.clear();
        ended = 0;
    }

    std::vector<QString> messages;  // first lines, the shown text first
    std::vector<QString> lines;     // progress lines
    std::vector<std::optional<double>> fractions;
    std::function<void()> last_cancel;
    int ended = 0;
    // Told "overlay {text}" when a token begins and "overlay hidden" when one ends.
    std::function<void(const std::string&)> on_event;

  private:
    BusyToken* inner(std::uint64_t id) {
        auto it = inner_.find(id);
        return it == inner_.end() ? nullptr : &it->second;
    }
    void event(const std::string& e) {
        if (on_event) on_event(e);
    }
    std::map<std::uint64_t, BusyToken> inner_;
    std::uint64_t next_id_ = 1;
};

}  // namespace testsupport
