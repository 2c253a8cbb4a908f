// The command switch, global setup and setdown, about and parameter setup,
// driven through our host, with each failure path forced by its faults.
#include <cstring>
#include <string>

#include "effect/boundary/vx_strings.h"
#include "effect/shell/params.h"
#include "tests/support/fixture.h"

namespace velliq_test {
namespace {

// Checks the effect's non-render commands by sending them to the module through the test host and
// then reading what the host recorded: flags, messages, live handles, string opens and closes,
// fetched texts and registered parameters. Global setup comes first in any real sequence, because
// it opens the string table and keeps the resulting token in a handle that global setdown later
// releases. The fixtures differ in who performs that setup: the test body, the base fixture, or a
// SetUp and TearDown pair around the parameter tests. Failure cases set the host's faults before
// the call, then check both the returned code and that nothing stays allocated.
class CommandTest : public EffectTest {
protected:
    // Must be set in the constructor, since gtest runs SetUp afterwards and the base fixture reads
    // the flag there. Tests built on this class therefore start before global setup.
    CommandTest() { set_up_effect_ = false; }
};

TEST_F(CommandTest, UnknownCommandsTouchNothing) {
    for (int32_t command : {2, 5, 6, 7, 8, 9, 10, 12, 13, 100, 4096, -1, -11, INT32_MIN}) {
        // A non-zero fill makes a stray write of zero show up as well as any other write.
        std::memset(&host().out, 0x5A, sizeof host().out);
        const OutData before = host().out;
        const InData in_before = host().in;
        EXPECT_EQ(host().Call(command), ERR_NONE) << command;
        EXPECT_EQ(std::memcmp(&before, &host().out, sizeof before), 0) << command;
        EXPECT_EQ(std::memcmp(&in_before, &host().in, sizeof in_before), 0) << command;
    }
    // These counters run across the whole loop, so one handle request or string open by any of the
    // commands fails here.
    EXPECT_EQ(host().handle_requests, 0);
    EXPECT_EQ(host().string_opens, 0);
}

TEST_F(CommandTest, GlobalSetupKeepsTokenInEightByteHandle) {
    host().out.out_flags = 0x10;  // a flag the host had already set
    ASSERT_EQ(host().Call(CMD_GLOBAL_SETUP), ERR_NONE);
    // Setup has to OR its flag in: 0x10 must survive beside the new bit.
    EXPECT_EQ(host().out.out_flags, 0x10u | OUT_FLAG_DEEP_COLOR_AWARE);
    EXPECT_EQ(host().out.version, 0x80000u);
    ASSERT_NE(host().out.global_data, nullptr);
    EXPECT_EQ(host().in.global_data, host().out.global_data);
    EXPECT_EQ(host().live_handles(), 1u);
    // The handle's block holds only the 64-bit string token, hence 8 bytes.
    EXPECT_EQ(host().live_bytes(), 8u);
    EXPECT_EQ(host().string_opens, 1);
    EXPECT_EQ(host().out.message[0], 0);

    // The token kept is the one the service handed back, not the table's address.
    uint64_t kept;
    // global_data is a handle, a pointer to the block's pointer, so one dereference gives the
    // block whose 8 bytes are the token.
    std::memcpy(&kept, *host().out.global_data, 8);
    EXPECT_NE(kept, reinterpret_cast<uint64_t>(
                        *vxhost::ModuleBesideExecutableOnce().string_table_word()));
    // Fetching through the kept token proves it is usable. String 1 is stored as
    // "$$$/VX/Velliq/LStr/0001=Velliq", and the service returns only what follows the '='.
    EXPECT_STREQ(host().in.callbacks->string_fetch(kept, 1, 0, 0), "Velliq");

    ASSERT_EQ(host().GlobalSetdown(), ERR_NONE);
    EXPECT_EQ(host().in.global_data, nullptr);
    EXPECT_EQ(host().out.global_data, nullptr);
    EXPECT_EQ(host().string_closes, 1);
    EXPECT_EQ(host().live_handles(), 0u);
}

// One forced failure of global setup and what must be left behind. The number of closes depends on
// whether a token remains, not on the error code: 77 with its token kept needs one close, 78 with
// a null token needs none.
struct SetupFailure {
    const char* name;
    VxErr open_error;
    bool nulls_token;
    // 1 refuses the handle setup asks for; the rows whose open already fails leave it 0.
    int64_t refuse_handle;
    VxErr expected;
    int expected_closes;
};

// gtest finds this through the argument's namespace, so it has to stay beside the type; failures
// then print the case name instead of raw bytes.
void PrintTo(const SetupFailure& f, std::ostream* os) { *os << f.name; }

class GlobalSetupFailure : public CommandTest,
                           public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(GlobalSetupFailure, ReportsAndCleansUp) {
    const SetupFailure& f = GetParam();
    host().faults.string_open_error = f.open_error;
    host().faults.string_open_nulls_token = f.nulls_token;
    host().faults.refuse_handle = f.refuse_handle;
    // A bit already set, to show that the failure path also adds its flag without clearing others.
    host().out.out_flags = 0x4;
    EXPECT_EQ(host().Call(CMD_GLOBAL_SETUP), f.expected);
    // This text has to be available even when the string service refused to open the table, so it
    // cannot depend on a fetched string.
    EXPECT_STREQ(host().out.message, "Velliq could not be initialized.");
    EXPECT_EQ(host().out.out_flags, 0x4u | OUT_FLAG_DISPLAY_ERROR_MESSAGE);
    EXPECT_EQ(host().out.version, 0u);
    EXPECT_EQ(host().out.global_data, nullptr);
    EXPECT_EQ(host().in.global_data, nullptr);
    EXPECT_EQ(host().string_closes, f.expected_closes);
    EXPECT_EQ(host().live_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, GlobalSetupFailure,
                         ::testing::Values(
                             // Refused open, token left as it was: it is closed again.
                             SetupFailure{"RefusedOpenKeepsToken", 77, false, 0, 77, 1},
                             // Refused open with a null token: nothing to close.
                             SetupFailure{"RefusedOpenNullToken", 78, true, 0, 78, 0},
                             // Open succeeded but the handle was refused: out of memory, closed.
                             SetupFailure{"RefusedHandle", 0, false, 1, ERR_OUT_OF_MEMORY, 1}),
                         [](const ::testing::TestParamInfo<SetupFailure>& i) {
                             // gtest builds the test name from this, so names must be unique and
                             // free of spaces and punctuation.
                             return std::string(i.param.name);
                         });

TEST_F(CommandTest, StringServiceRefusesMalformedTable) {
    // Our host's string service checks the table's shape before it opens it.
    VxStringEntry entries[2] = {{"$$$/X/0000=x", 0, 0, 0}, {nullptr, 1, 2, 3}};
    VxStringTable bad = {"FX", 2, entries};
    uint64_t token = reinterpret_cast<uint64_t>(&bad);
    EXPECT_NE(host().StringOpen(&token, 4207), ERR_NONE);
    bad.count = 9999;
    // The open takes the token by address and may change it, so it is pointed at the table again
    // before the next attempt.
    token = reinterpret_cast<uint64_t>(&bad);
    EXPECT_NE(host().StringOpen(&token, 4207), ERR_NONE);
    // The closing entry now has the accepted shape: null text, two all-ones words, then zero. The
    // count of 2 includes this entry.
    entries[1] = {nullptr, UINT64_MAX, UINT64_MAX, 0};
    bad.count = 2;
    token = reinterpret_cast<uint64_t>(&bad);
    EXPECT_NE(host().StringOpen(&token, 4206), ERR_NONE);
    // The token is not reset after the refusal with 4206, so this open also relies on that refusal
    // leaving it unchanged.
    ASSERT_EQ(host().StringOpen(&token, 4207), ERR_NONE);
    EXPECT_STREQ(host().StringFetch(token, 0, 0, 0), "x");
    host().StringClose(&token);
}

TEST_F(CommandTest, ModuleStringTableLayout) {
    const VxStringTable* table = *vxhost::ModuleBesideExecutableOnce().string_table_word();
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table->name, "FX");
    // Six strings plus the closing entry. This is an ASSERT because the entries up to index 6 are
    // read below.
    ASSERT_EQ(table->count, 7u);
    uint64_t after;
    // Name, count and entries pointer take 8 bytes each in a 64-bit build, so offset 24 is the
    // first byte after the record.
    std::memcpy(&after, reinterpret_cast<const uint8_t*>(table) + 24, 8);
    EXPECT_EQ(after, 0u) << "the record is followed by 8 zero bytes";
    const char* keys[6] = {
        "$$$/VX/Velliq/LStr/0000=", "$$$/VX/Velliq/LStr/0001=", "$$$/VX/Velliq/LStr/0002=",
        "$$$/VX/Velliq/LStr/0003=", "$$$/VX/Velliq/LStr/0004=", "$$$/VX/Velliq/LStr/0005="};
    for (int i = 0; i < 6; ++i) {
        const VxStringEntry& e = table->entries[i];
        ASSERT_NE(e.text, nullptr);
        EXPECT_EQ(std::strncmp(e.text, keys[i], std::strlen(keys[i])), 0) << e.text;
        EXPECT_EQ(e.service_a, 0u);
        EXPECT_EQ(e.service_b, 0u);
        EXPECT_EQ(e.service_c, 0u);
    }
    const VxStringEntry& end = table->entries[6];
    EXPECT_EQ(end.text, nullptr);
    EXPECT_EQ(end.service_a, UINT64_MAX);
    EXPECT_EQ(end.service_b, UINT64_MAX);
    EXPECT_EQ(end.service_c, 0u);

    const std::string about = table->entries[0].text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(about.rfind("$$$/VX/Velliq/LStr/0000=Velliq, v%d.%d#{cr}#{cr}", 0), 0u);
    EXPECT_NE(about.find("#{cr}#{cr}Replace a pixel with the median values within a given "
                         "radius depending on the threshold."),
              std::string::npos);
    size_t conversions = 0;
    // The about text serves as a format string with two integers, so a third '%' would make
    // formatting read an argument that was not passed.
    for (size_t p = about.find('%'); p != std::string::npos; p = about.find('%', p + 1))
        ++conversions;
    EXPECT_EQ(conversions, 2u) << "exactly the two %d of v%d.%d";
    EXPECT_STREQ(table->entries[1].text, "$$$/VX/Velliq/LStr/0001=Velliq");
    const std::string notice = table->entries[2].text;
    EXPECT_EQ(notice.rfind("$$$/VX/Velliq/LStr/0002=#{lf}", 0), 0u);
    EXPECT_NE(notice.find("#{lf}Velliq Plug-in"), std::string::npos);
    EXPECT_STREQ(table->entries[3].text, "$$$/VX/Velliq/LStr/0003=Radius");
    EXPECT_STREQ(table->entries[4].text, "$$$/VX/Velliq/LStr/0004=Threshold");
    EXPECT_STREQ(table->entries[5].text, "$$$/VX/Velliq/LStr/0005=Operate on Alpha channel");
}

// Leaves the base fixture's setup on, so the string table is already open when a test body starts.
class SetUpEffectTest : public EffectTest {};

TEST_F(SetUpEffectTest, AboutFormatsVersionOneZero) {
    // The formatted "v1.0" must not be derived from this word.
    host().out.version = 0x12345;  // whatever the version word says
    ASSERT_EQ(host().Call(CMD_ABOUT), ERR_NONE);
    const std::string text = host().out.message;
    EXPECT_EQ(text.rfind("Velliq, v1.0#{cr}#{cr}", 0), 0u) << text;
    EXPECT_NE(text.find("The Velliq developers. MIT License.#{cr}#{cr}"), std::string::npos)
        << text;
    // The whole text fits the host's buffer: nothing of the description is cut.
    const std::string tail = "within a given radius depending on the threshold.";
    // Without this guard, a shorter text would make the unsigned subtraction below wrap around.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    EXPECT_EQ(host().out.out_flags, 0u);
    ASSERT_EQ(host().fetched_texts.size(), 1u);
}

TEST_F(SetUpEffectTest, TextsLongerThanTheBufferAreCut) {
    // The 8 spare bytes hold 'Z', so a write past the limit is seen without leaving the array.
    char buffer[VX_TEXT_SIZE + 8];
    std::memset(buffer, 'Z', sizeof buffer);
    const std::string longer(VX_TEXT_SIZE * 2, 'a');
    host().in.callbacks->copy_text(buffer, longer.c_str());
    // The terminator takes the last of the VX_TEXT_SIZE bytes; index VX_TEXT_SIZE is the first
    // byte that must stay untouched.
    EXPECT_EQ(std::strlen(buffer), size_t(VX_TEXT_SIZE - 1));
    EXPECT_EQ(buffer[VX_TEXT_SIZE], 'Z');
    // Filled again so that the terminator left by copy_text cannot pass for one written by
    // format_text.
    std::memset(buffer, 'Z', sizeof buffer);
    host().in.callbacks->format_text(buffer, "%s", longer.c_str());
    EXPECT_EQ(std::strlen(buffer), size_t(VX_TEXT_SIZE - 1));
    EXPECT_EQ(buffer[VX_TEXT_SIZE], 'Z');
}

class ParamsTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        ASSERT_EQ(host().GlobalSetup(), ERR_NONE);
        // Drops what global setup recorded, so the tests see only the calls made by parameter
        // setup.
        host().ClearRecords();
    }
    void TearDown() override {
        // Faults are cleared first so that one left by a test cannot disturb setdown, which must
        // run before the base fixture is torn down.
        host().faults = vxhost::Faults{};
        EXPECT_EQ(host().GlobalSetdown(), ERR_NONE);
        CommandTest::TearDown();
    }
};

TEST_F(ParamsTest, RegistersThreeParametersInOrder) {
    // An impossible count, so a value left unwritten is told apart from a written one.
    host().out.num_params = -7;
    ASSERT_EQ(host().Call(CMD_PARAMS_SETUP), ERR_NONE);
    // One more than the number of parameters registered.
    EXPECT_EQ(host().out.num_params, 4);
    ASSERT_EQ(host().registered.size(), 3u);
    for (int32_t index : host().registered_indexes) EXPECT_EQ(index, -1);

    // Strings fetched: the side text first, then the two names.
    ASSERT_EQ(host().fetched_texts.size(), 3u);
    // The checkbox is registered last, yet its text is fetched first.
    EXPECT_STREQ(host().fetched_texts[0], "Operate on Alpha channel");

    const ParamDef& radius = host().registered[0];
    EXPECT_EQ(radius.kind, PARAM_KIND_SLIDER);
    EXPECT_STREQ(radius.name, "Radius");
    EXPECT_EQ(radius.u.slider.valid_min, 0);
    EXPECT_EQ(radius.u.slider.valid_max, 255);
    EXPECT_EQ(radius.u.slider.slider_min, 0);
    EXPECT_EQ(radius.u.slider.slider_max, 255);
    EXPECT_EQ(radius.u.slider.default_value, 1);
    EXPECT_EQ(radius.u.slider.value, 1);

    const ParamDef& threshold = host().registered[1];
    EXPECT_EQ(threshold.kind, PARAM_KIND_FIXED_SLIDER);
    EXPECT_STREQ(threshold.name, "Threshold");
    EXPECT_EQ(threshold.u.fixed.valid_min, 0);
    // 1.0 in 16.16 fixed point.
    EXPECT_EQ(threshold.u.fixed.valid_max, 0x10000);
    EXPECT_EQ(threshold.u.fixed.slider_min, 0);
    EXPECT_EQ(threshold.u.fixed.slider_max, 0x10000);
    EXPECT_EQ(threshold.u.fixed.default_value, 0);
    EXPECT_EQ(threshold.u.fixed.value, 0);
    EXPECT_EQ(threshold.u.fixed.precision, 1);
    EXPECT_EQ(threshold.u.fixed.display_flags, 2);

    const ParamDef& box = host().registered[2];
    EXPECT_EQ(box.kind, PARAM_KIND_CHECKBOX);
    EXPECT_EQ(box.name[0], 0);
    EXPECT_EQ(box.u.checkbox.value, 0);
    EXPECT_EQ(box.u.checkbox.default_value, 0);
    // The very address the string service returned for string 5.
    EXPECT_EQ(box.u.checkbox.side_text, host().fetched_texts[0]);

    // Fields the effect has no use for must arrive as zero, so neither stack contents nor values
    // from a previous definition may leak into the next.
    for (const ParamDef& def : host().registered) {
        EXPECT_EQ(def.identifier, 0);
        EXPECT_EQ(def.ui_flags, 0);
        EXPECT_EQ(def.ui_width, 0);
        EXPECT_EQ(def.ui_height, 0);
        EXPECT_EQ(def.flags, 0);
        EXPECT_EQ(def.value_text[0], 0);
        EXPECT_EQ(def.value_desc[0], 0);
    }
}

TEST_F(ParamsTest, FailingRegistrationStopsAndIsReturned) {
    // Counts registrations from 1. With 2, Radius is accepted, the second call returns 902, and
    // parameter setup must hand back 902 with one definition registered and the count still -7.
    for (int failing : {1, 2, 3}) {
        host().ClearRecords();
        host().faults.fail_param = failing;
        host().faults.param_error = 900 + failing;
        host().out.num_params = -7;
        host().out.message[0] = 0;
        host().out.out_flags = 0;
        EXPECT_EQ(host().Call(CMD_PARAMS_SETUP), 900 + failing);
        EXPECT_EQ(host().registered.size(), size_t(failing - 1)) << "earlier ones stay";
        EXPECT_EQ(host().out.num_params, -7) << "count not written";
        EXPECT_EQ(host().out.message[0], 0);
        EXPECT_EQ(host().out.out_flags, 0u);
    }
    // The last pass failed at the third registration, so the first two definitions are still
    // recorded.
    EXPECT_STREQ(host().registered[0].name, "Radius");
}

TEST_F(CommandTest, WholeRunLeavesNoHandle) {
    ASSERT_EQ(host().GlobalSetup(), ERR_NONE);
    ASSERT_EQ(host().ParamsSetup(), ERR_NONE);
    ASSERT_EQ(host().About(), ERR_NONE);
    ASSERT_EQ(host().GlobalSetdown(), ERR_NONE);
    EXPECT_EQ(host().live_handles(), 0u);
    // Compares the two totals instead of fixing a number, so the check holds however many opens
    // the commands make.
    EXPECT_EQ(host().string_opens, host().string_closes);
}

}  // namespace
}  // namespace velliq_test
