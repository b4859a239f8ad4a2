// A server's answers to the four statistics commands (CPU, temperature,
// memory, disk; the input split at NULs) go through the readers and the
// labels: a reading is the number the output holds, each label keeps its
// caption and unit and stays one short line, and a figure of ordinary size
// reads back from its label to one decimal.
#include <cmath>
#include <string>
#include <vector>

#include "core/ssh_stats.h"
#include "fuzz_support.h"

namespace {

// The figure between a label's caption and its unit.
std::string between(const std::string& text, const std::string& caption, const std::string& unit) {
    // The length test comes first: it keeps caption and unit from overlapping and the subtraction
    // below from wrapping around on a short text. For the CPU label, "CPU: 12.5%" gives "12.5".
    if (text.size() < caption.size() + unit.size() || text.rfind(caption, 0) != 0 ||
        text.compare(text.size() - unit.size(), unit.size(), unit) != 0)
        fuzz::fail("a label without its caption or unit");
    return text.substr(caption.size(), text.size() - caption.size() - unit.size());
}

// The tolerance of 0.05 is half a step of one decimal: 42.37 shown as 42.4 is off by 0.03 and
// passes, 42.5 is off by 0.13 and fails. The relative part leaves room for floating-point error in
// large values. Infinite, NaN and huge values have no figure to compare, so only the length bound
// holds for them.
void check_figure(const std::string& figure, double value) {
    if (figure.size() > 64) fuzz::fail("a figure longer than a label holds");
    if (!std::isfinite(value) || std::fabs(value) >= 1e15) return;
    const auto back = ssh_stats::parse_number(figure);
    if (!back || std::fabs(*back - value) > 0.05 + 1e-9 * std::fabs(value))
        fuzz::fail("a label shows another figure than the reading");
}

void check_line(const std::string& text) {
    for (char c : text)
        if (c == '\n' || c == '\r') fuzz::fail("a label of more than one line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> out;
    // Bytes after a fourth NUL are dropped. The break must come before the step forward, since
    // npos + 1 is 0 and would start the split over.
    for (size_t start = 0;;) {
        const size_t nul = in.find('\0', start);
        out.push_back(in.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos || out.size() == 4) break;
        start = nul + 1;
    }
    // Commands without a part of the input get an empty answer, so the four indexes below always
    // exist.
    out.resize(4);

    if (const auto ct = ssh_stats::parse_cpu_temp(out[0], out[1])) {
        const auto cpu = ssh_stats::parse_number(out[0]);
        // NaN is unequal to itself, so two NaN readings need their own test to count as the same.
        if (!cpu || !(ct->cpu == *cpu || (std::isnan(ct->cpu) && std::isnan(*cpu))))
            fuzz::fail("the CPU reading is not the number of its output");
        if (const auto look = ssh_stats::cpu_look(ct->cpu)) {
            if (!look->color) fuzz::fail("a CPU label without a colour");
            check_line(look->text);
            check_figure(between(look->text, "CPU: ", "%"), ct->cpu);
        } else if (ct->cpu >= 0) {
            // A negative or NaN reading fails the comparison above and may go without a label.
            fuzz::fail("a CPU reading of 0 or more left unshown");
        }
        // Reading the temperature through the pointer syntax below relies on temp_look giving no
        // label when there is none.
        if (const auto look = ssh_stats::temp_look(ct->temp)) {
            check_line(look->text);
            check_figure(between(look->text, "Temp: ", "\u00B0C"), *ct->temp);
        }
    }
    if (const auto md = ssh_stats::parse_mem_disk(out[2], out[3])) {
        if (const auto look = ssh_stats::ram_look(md->ram_used, md->ram_total)) {
            check_line(look->text);
            // The unit stands once, after the total: "RAM: 1.5/8.0G" leaves "1.5/8.0", split at
            // the slash into 1.5 and 8.0.
            const std::string both = between(look->text, "RAM: ", "G");
            const size_t slash = both.find('/');
            if (slash == std::string::npos) fuzz::fail("a RAM label without used/total");
            check_figure(both.substr(0, slash), md->ram_used);
            check_figure(both.substr(slash + 1), md->ram_total);
        }
        for (const std::string* word : {&md->storage_used, &md->storage_total})
            if (word->empty() || word->find_first_of(" \t\n\v\f\r") != std::string::npos)
                fuzz::fail("a disk figure that is not one word");
        // Disk figures stay text, so the label is compared exactly, without a rounding tolerance.
        if (const auto look = ssh_stats::storage_look(md->storage_used, md->storage_total)) {
            check_line(look->text);
            if (look->text != "Disk: " + md->storage_used + "/" + md->storage_total)
                fuzz::fail("a disk label that is not used/total");
        }
    }
    return 0;
}
