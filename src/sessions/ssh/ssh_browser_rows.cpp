#include "sessions/ssh/ssh_browser_rows.h"

#include <algorithm>

namespace ssh_browser {

QString display_name(const std::string& raw) {
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

void sort_rows(std::vector<Row>& rows) {
    // Compared by code point of the lower-case form, as the names are read.
    std::vector<std::pair<std::u32string, Row>> keyed;
    keyed.reserve(rows.size());
    for (auto& r : rows)
        keyed.emplace_back(display_name(r.name).toLower().toStdU32String(), std::move(r));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    rows.clear();
    for (auto& k : keyed) rows.push_back(std::move(k.second));
}

}  // namespace ssh_browser
