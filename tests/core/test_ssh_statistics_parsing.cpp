// How command output of the server becomes the figures of the top bar.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/palette.h"
#include "core/ssh_stats.h"

namespace {

using namespace ssh_stats;

// The raw output of the two commands and the labels that should follow. A colour is compared only
// when its text is set, so a null text goes with a null colour.
struct CpuTempCase {
    const char* name;
    const char* cpu_out;
    const char* temp_out;
    // Expected labels; nullptr text: the label stays as it was.
    const char* cpu_text;
    const char* cpu_color;
    const char* temp_text;
    const char* temp_color;
};

class CpuTempRows : public ::testing::TestWithParam<CpuTempCase> {};

// Runs the output through both stages, first parse_cpu_temp and then the look functions, which
// return nothing when a label should stay as it is.
TEST_P(CpuTempRows, LabelsFollowOutput) {
    const auto& c = GetParam();
    const auto parsed = parse_cpu_temp(c.cpu_out, c.temp_out);
    // A failed fetch shows as (-1, -1), which leaves both labels alone.
    const double cpu = parsed ? parsed->cpu : -1;
    // Two cases leave the temperature label alone: a failed parse, shown as -1, and a good parse
    // without a sensor. In the second the CPU label still changes.
    const std::optional<double> temp = parsed ? parsed->temp : std::optional<double>(-1);
    const auto cpu_label = cpu_look(cpu);
    const auto temp_label = temp_look(temp);
    if (c.cpu_text) {
        ASSERT_TRUE(cpu_label);
        EXPECT_EQ(cpu_label->text, c.cpu_text);
        EXPECT_STREQ(cpu_label->color, c.cpu_color);
    } else {
        EXPECT_FALSE(cpu_label);
    }
    if (c.temp_text) {
        ASSERT_TRUE(temp_label);
        EXPECT_EQ(temp_label->text, c.temp_text);
        EXPECT_STREQ(temp_label->color, c.temp_color);
    } else {
        EXPECT_FALSE(temp_label);
    }
}

// Sensor values are thousandths of a degree, and the warning colour needs a value above the limit:
// 70 and 60000 stay normal. The limit is checked before rounding, so 60001 shows as 60.0 and still
// warns. 3.25 shows as 3.2 because it is an exact half and rounds to the even digit.
INSTANTIATE_TEST_SUITE_P(
    Rows, CpuTempRows,
    ::testing::Values(
        CpuTempCase{"at_cpu_threshold", "70\n", "45000\n", "CPU: 70.0%", FOREGROUND_COLOR,
                    "Temp: 45.0\u00B0C", FOREGROUND_COLOR},
        CpuTempCase{"above_cpu_threshold", "70.1", "61000", "CPU: 70.1%", CPU_WARN_COLOR,
                    "Temp: 61.0\u00B0C", TEMP_WARN_COLOR},
        CpuTempCase{"at_temp_threshold", " 3.25 ", "60000", "CPU: 3.2%", FOREGROUND_COLOR,
                    "Temp: 60.0\u00B0C", FOREGROUND_COLOR},
        CpuTempCase{"just_above_temp", "0", "60001", "CPU: 0.0%", FOREGROUND_COLOR,
                    "Temp: 60.0\u00B0C", TEMP_WARN_COLOR},
        CpuTempCase{"no_thermal_zone", "12.5", "", "CPU: 12.5%", FOREGROUND_COLOR, nullptr,
                    nullptr},
        CpuTempCase{"blank_thermal_zone", "12.5", " \n", "CPU: 12.5%", FOREGROUND_COLOR, nullptr,
                    nullptr},
        CpuTempCase{"full_load", "100", "99999", "CPU: 100.0%", CPU_WARN_COLOR,
                    "Temp: 100.0\u00B0C", TEMP_WARN_COLOR},
        // top without a "Cpu(s)" line: awk prints nothing, the whole fetch fails.
        CpuTempCase{"cpu_empty", "", "45000", nullptr, nullptr, nullptr, nullptr},
        CpuTempCase{"cpu_not_a_number", "Cpu(s): n/a", "45000", nullptr, nullptr, nullptr, nullptr},
        CpuTempCase{"cpu_trailing_garbage", "12.5%", "45000", nullptr, nullptr, nullptr, nullptr},
        // A bad temperature also keeps the CPU figure from changing.
        CpuTempCase{"temp_not_a_number", "12.5", "hot", nullptr, nullptr, nullptr, nullptr},
        CpuTempCase{"negative_temp_sensor", "12.5", "-5000", "CPU: 12.5%", FOREGROUND_COLOR,
                    nullptr, nullptr}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The two outputs succeed or fail as one, so storage_text is looked at only when ram_text is set.
struct MemDiskCase {
    const char* name;
    const char* mem_out;
    const char* disk_out;
    const char* ram_text;  // nullptr: both labels unchanged
    const char* storage_text;
};

class MemDiskRows : public ::testing::TestWithParam<MemDiskCase> {};

TEST_P(MemDiskRows, LabelsFollowOutput) {
    const auto& c = GetParam();
    const auto parsed = parse_mem_disk(c.mem_out, c.disk_out);
    // Failures also go through the look functions, which shows that the default MemDisk changes
    // neither label.
    const MemDisk shown = parsed.value_or(MemDisk{});  // failure: (-1, -1, "N/A", "N/A")
    const auto ram = ram_look(shown.ram_used, shown.ram_total);
    const auto disk = storage_look(shown.storage_used, shown.storage_total);
    if (c.ram_text) {
        // Fatal, because both results are dereferenced right below.
        ASSERT_TRUE(ram);
        ASSERT_TRUE(disk);
        EXPECT_EQ(ram->text, c.ram_text);
        EXPECT_EQ(disk->text, c.storage_text);
        EXPECT_EQ(ram->color, nullptr);  // these two labels never change colour
        EXPECT_EQ(disk->color, nullptr);
    } else {
        EXPECT_FALSE(parsed);
        EXPECT_FALSE(ram);
        EXPECT_FALSE(disk);
    }
}

// Memory figures are rounded to one decimal (7.68 to 7.7, 0.48 to 0.5), while the disk sizes are
// kept as words and never read as numbers. Each output must hold exactly two items: one memory
// number or three disk words fail the whole parse.
INSTANTIATE_TEST_SUITE_P(
    Rows, MemDiskRows,
    ::testing::Values(MemDiskCase{"rounds_to_one_decimal", "1.50 7.68", "12G 98G\n",
                                  "RAM: 1.5/7.7G", "Disk: 12G/98G"},
                      MemDiskCase{"small_machine", "0.00 0.48\n", "1.1M 20M", "RAM: 0.0/0.5G",
                                  "Disk: 1.1M/20M"},
                      MemDiskCase{"words_kept_as_df_wrote_them", "3.21 15.54", "512K 1.8T",
                                  "RAM: 3.2/15.5G", "Disk: 512K/1.8T"},
                      MemDiskCase{"memory_missing", "", "12G 98G", nullptr, nullptr},
                      MemDiskCase{"memory_one_number", "1.50", "12G 98G", nullptr, nullptr},
                      MemDiskCase{"memory_not_numbers", "a b", "12G 98G", nullptr, nullptr},
                      // A failed disk command also keeps the memory figure.
                      MemDiskCase{"disk_missing", "1.50 7.68", "", nullptr, nullptr},
                      MemDiskCase{"disk_three_words", "1.50 7.68", "1G 2G 3G", nullptr, nullptr}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The address is state that outlasts the call which sets it, so the order here matters: the
// default is checked before the override.
TEST(InternetCheck, TargetIsInjectableAndCommandFixed) {
    EXPECT_FALSE(internet_check_address().empty());
    set_internet_check_address("127.0.0.1");
    EXPECT_EQ(ping_command(internet_check_address()), "ping -c 1 -W 5 127.0.0.1");
    // Takes the override back, or later tests in the same process would still see the loopback
    // address.
    set_internet_check_address({});
    EXPECT_NE(internet_check_address(), "127.0.0.1");
}

}  // namespace
