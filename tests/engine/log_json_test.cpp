/*
 * Checks the text that the logger prints and the cJSON helper functions against fixed
 * expectations. The log tests capture standard output, cut it into lines and take each line apart,
 * or install a callback that records the event in a global. The threshold and the callback belong
 * to the whole process, so the tests that change them put back threshold 2 and a null callback for
 * whatever runs next. The JSON tests keep parsed trees in an owning pointer and look at defaults,
 * conversions, copies and file errors.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cctype>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "engine_test_util.h"
#include "vocoder/cjson_util.h"
#include "vocoder/log.h"
#include "vocoder/setup.h"

namespace {

// One printed log line: "YYYY-MM-DD hh:mm:ss.uuuuuu file:line : message", microseconds always
// six digits. False when the line does not have that shape.
struct ParsedLine {
    // The datetime stops at whole seconds, and the line number stays text so that its digits can
    // be checked.
    std::string datetime, file, line, message;
};

// Matches the fixed-width time stamp by position, then finds the file and line number by their
// separators. The output may already be partly filled when the result is false, so use it only
// after true.
bool parse_line(const std::string& s, ParsedLine* out)
{
    // Each d stands for one digit and any other character must match itself. The shape is 27
    // characters long, so the file name starts at index 27.
    const char* shape = "dddd-dd-dd dd:dd:dd.dddddd ";
    const size_t n = std::strlen(shape);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i])
            return false;
    // Both searches start after the time stamp, whose own colons would otherwise match. In
    // "a.cpp:42 : hi" the first colon comes before the separator; in "a.cpp : hi" it lies inside
    // the separator, so colon > sep rejects a line without a number.
    const size_t colon = s.find(':', n);
    const size_t sep = s.find(" : ", n);
    if (colon == std::string::npos || sep == std::string::npos || colon > sep || colon == n)
        return false;
    out->datetime = s.substr(0, 19);
    out->file = s.substr(n, colon - n);
    out->line = s.substr(colon + 1, sep - colon - 1);
    out->message = s.substr(sep + 3);
    if (out->line.empty() || out->line.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return out->file.find(' ') == std::string::npos;
}

// Returns the pieces that end in a newline, without it. Leftover text after the last newline fails
// the expectation and is not returned; empty text gives an empty list.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    EXPECT_EQ(start, text.size()) << "output does not end with a newline";
    return out;
}

TEST(Log, LineFormat)
{
    engine_test::StdoutCapture cap;
    const std::time_t before = std::time(nullptr);
    // Enough lines that an unpadded microsecond field would show up almost surely.
    for (int i = 0; i < 50; ++i)
        log_log(2, "somefile.cpp", 42, "hello %d %s", i, "there");
    // The macro call has to stay on the very next line: anything inserted between the two, even a
    // comment, makes the expected number wrong.
    const int line = __LINE__ + 1;
    LOG_AT(4, "from the macro");
    const std::time_t after = std::time(nullptr);
    const auto lines = split_lines(cap.finish());
    ASSERT_EQ(lines.size(), 51u);
    for (int i = 0; i < 50; ++i) {
        ParsedLine m;
        ASSERT_TRUE(parse_line(lines[i], &m)) << lines[i];
        EXPECT_EQ(m.file, "somefile.cpp");
        EXPECT_EQ(m.line, "42");
        EXPECT_EQ(m.message, "hello " + std::to_string(i) + " there");
        // Local date and time of day.
        std::tm tm{};
        ASSERT_NE(strptime(m.datetime.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
        // Lets mktime work out whether daylight saving applies; the zero left by the initialiser
        // would put summer times an hour off.
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        // The parsed time has lost its fraction, and a second of slack on each side absorbs clock
        // rounding.
        EXPECT_GE(t, before - 1);
        EXPECT_LE(t, after + 1);
    }
    ParsedLine m;
    ASSERT_TRUE(parse_line(lines[50], &m)) << lines[50];
    EXPECT_EQ(m.file, "log_json_test.cpp");
    EXPECT_EQ(m.line, std::to_string(line));
    EXPECT_EQ(m.message, "from the macro");
}

TEST(Log, Thresholds)
{
    // A message prints when its level is at least the threshold: with threshold 3, level 2 is
    // silent and level 3 appears.
    struct {
        int threshold, level;
        bool printed;
    } const rows[] = {{2, 0, false}, {2, 1, false}, {2, 2, true}, {2, 4, true}, {0, 0, true},
                      {0, 1, true},  {3, 2, false}, {3, 3, true}, {5, 4, false}, {5, 5, true}};
    for (const auto& r : rows) {
        log_set_level(r.threshold);
        // A new capture for each row keeps one row's output from counting for the next.
        engine_test::StdoutCapture cap;
        log_log(r.level, "t.cpp", 1, "x");
        EXPECT_EQ(!cap.finish().empty(), r.printed) << "threshold " << r.threshold << ", level " << r.level;
    }
    log_set_level(2);

    // The engine's own messages at the default threshold: level 1 silent, errors one line each.
    engine_test::StdoutCapture cap;
    // This logs at level 1, so at threshold 2 it must leave no trace; the single line expected
    // below comes from the rejected sample rate alone.
    setup_builder_free(nullptr);
    setup_builder* b = setup_builder_init();
    setup_builder_set_sample_rate(b, 12000);
    setup_builder_set_vector_size(b, 256);
    setup_builder_set_overlap(b, 2);
    EXPECT_EQ(setup_builder_build(b), nullptr);
    // A failed build leaves the builder with the caller, who still has to free it.
    setup_builder_free(b);
    const auto lines = split_lines(cap.finish());
    ASSERT_EQ(lines.size(), 1u);
    ParsedLine m;
    ASSERT_TRUE(parse_line(lines[0], &m)) << lines[0];
    EXPECT_EQ(m.file, "setup.cpp");
    EXPECT_EQ(m.message, "Bad sample rate: 12000");

    // With threshold 0 the level-1 "invalid pointer supplied" prints too.
    log_set_level(0);
    engine_test::StdoutCapture cap0;
    setup_builder_free(nullptr);
    const std::string out = cap0.finish();
    log_set_level(2);
    EXPECT_NE(out.find(" : invalid pointer supplied\n"), std::string::npos) << out;
}

// The starting values of -1 cannot be mistaken for the level and line that the test logs.
struct Seen {
    int calls = 0;
    int level = -1, line = -1;
    std::string file, fmt, text;
};
// Global because the callback receives just the event and has no other way to reach the test's
// data.
Seen g_seen;

// Formats the message itself, since the event carries the raw format and its arguments. Text
// beyond 255 characters is cut off by the buffer.
void remember(log_event* ev)
{
    ++g_seen.calls;
    g_seen.level = ev->level;
    g_seen.line = ev->line;
    g_seen.file = ev->file;
    g_seen.fmt = ev->fmt;
    char buf[256];
    // Reading a va_list uses it up, so the formatting works on a copy and leaves the event's own
    // list untouched.
    va_list copy;
    va_copy(copy, ev->args);
    std::vsnprintf(buf, sizeof buf, ev->fmt, copy);
    va_end(copy);
    g_seen.text = buf;
}

TEST(Log, CallbackReplacesOutput)
{
    g_seen = {};
    log_set_callback(remember);
    engine_test::StdoutCapture cap;
    log_log(3, "engine.cpp", 77, "value %d of %s", 5, "ten");
    // The threshold applies before the callback too: the call count must stay at 1.
    log_log(1, "engine.cpp", 78, "below the threshold");
    const std::string out = cap.finish();
    log_set_callback(nullptr);
    EXPECT_EQ(out, "");
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.level, 3);
    EXPECT_EQ(g_seen.file, "engine.cpp");
    EXPECT_EQ(g_seen.line, 77);
    EXPECT_EQ(g_seen.fmt, "value %d of %s");
    EXPECT_EQ(g_seen.text, "value 5 of ten");

    // With the callback set back to null, output returns to standard output and the recorder sees
    // nothing more.
    engine_test::StdoutCapture cap2;
    log_log(3, "engine.cpp", 79, "printed again");
    EXPECT_NE(cap2.finish().find("engine.cpp:79 : printed again\n"), std::string::npos);
    EXPECT_EQ(g_seen.calls, 1);
}

// ---- JSON helpers -------------------------------------------------------------------------------

struct JsonDeleter {
    // Deleting the root frees the whole tree, so items looked up in it must not be used
    // afterwards.
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// A parse error is recorded but does not stop the test; the caller then gets a null pointer.
Json parse(const char* text)
{
    Json j(cJSON_Parse(text));
    EXPECT_TRUE(j) << text;
    return j;
}

TEST(Json, IntegerRoundingHalfAwayFromZero)
{
    // Halves move away from zero, so 2.5 gives 3 and -2.5 gives -3. 1e12 is clamped to INT_MAX as
    // an int but fits a 64-bit long. A string or null that is present gives 0, not the default of
    // -99.
    struct {
        const char* value;
        int as_int;
        long as_long;
    } const rows[] = {
        {"2.5", 3, 3},           {"-2.5", -3, -3},       {"2.49", 2, 2},    {"-2.51", -3, -3},
        {"0.5", 1, 1},           {"-0.5", -1, -1},       {"7", 7, 7},       {"1e12", INT_MAX, 1000000000000L},
        {"-1e12", INT_MIN, -1000000000000L},             {"\"12\"", 0, 0},  {"null", 0, 0},
    };
    for (const auto& r : rows) {
        const std::string doc = std::string("{\"Value\": ") + r.value + "}";
        Json j = parse(doc.c_str());
        EXPECT_EQ(cjson_get_int(j.get(), "value", -99), r.as_int) << r.value;  // names match in any case
        EXPECT_EQ(cjson_get_long(j.get(), "VALUE", -99), r.as_long) << r.value;
        EXPECT_EQ(cjson_get_int(j.get(), "missing", -99), -99);
        EXPECT_EQ(cjson_get_long(j.get(), "missing", -99), -99);
    }
    Json j = parse("{\"d\": 0.125}");
    EXPECT_EQ(cjson_get_double(j.get(), "d", 1.0), 0.125);
    EXPECT_EQ(cjson_get_double(j.get(), "e", 1.5), 1.5);
    // A null object behaves like a missing name and gives the default.
    EXPECT_EQ(cjson_get_int(nullptr, "d", 4), 4);
}

TEST(Json, BoolsAndStrings)
{
    Json j = parse(R"({"f": false, "t": true, "seven": 7, "zero": 0, "half": 0.5, "neg": -1,
                       "s": "text", "n": 3})");
    // Numbers are not rounded first: 0.5 is false here although the int getter turns it into 1. A
    // string counts as false, and the default 42 appears just for the absent name.
    struct {
        const char* name;
        int expected;
    } const bools[] = {{"f", 0}, {"t", 1}, {"seven", 1}, {"zero", 0}, {"half", 0}, {"neg", 1}, {"s", 0}, {"none", 42}};
    for (const auto& b : bools)
        EXPECT_EQ(cjson_get_bool(j.get(), b.name, 42), b.expected) << b.name;

    EXPECT_STREQ(cjson_get_string(j.get(), "S", "fallback"), "text");
    EXPECT_EQ(cjson_get_string(j.get(), "n", "fallback"), nullptr);  // present but not a string
    EXPECT_STREQ(cjson_get_string(j.get(), "none", "fallback"), "fallback");

    // The junk address shows that the helper overwrites the pointer without freeing what it held.
    // A caller with an earlier string must free it first.
    char* copy = reinterpret_cast<char*>(1);
    assign_string_or_null(&copy, j.get(), "s");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "text");
    // The copy has its own storage, so it is released separately from the tree, with free.
    EXPECT_NE(copy, cjson_get_string(j.get(), "s", nullptr));
    std::free(copy);
    assign_string_or_null(&copy, j.get(), "n");
    EXPECT_EQ(copy, nullptr);
    copy = reinterpret_cast<char*>(1);
    assign_string_or_null(&copy, j.get(), "none");
    EXPECT_EQ(copy, nullptr);
}

TEST(Json, AddersRoundTrip)
{
    Json obj(cJSON_CreateObject());
    const int ints[3] = {1, -2, 3};
    // Both values are exact in binary, which allows the exact comparison after the trip through
    // text.
    const float floats[2] = {0.5f, -1.25f};
    const double doubles[2] = {1e-3, 123456.789};
    cjson_add_int(obj.get(), "i", -17);
    // Larger than a 32-bit int can hold, so a helper that narrowed the value would be caught.
    cjson_add_long(obj.get(), "l", 4000000000L);
    cjson_add_double(obj.get(), "d", 0.1);
    cjson_add_string(obj.get(), "s", "hi");
    // A null string adds no item at all, not a JSON null; the lookup further down must find
    // nothing.
    cjson_add_string(obj.get(), "nothing", nullptr);
    cjson_add_bool(obj.get(), "b", 5);
    cjson_add_int_array(obj.get(), "ia", ints, 3);
    cjson_add_float_array(obj.get(), "fa", floats, 2);
    cjson_add_double_array(obj.get(), "da", doubles, 2);
    // A null object adds nothing (and leaks nothing: the sanitizer build checks).
    cjson_add_int_array(nullptr, "ia", ints, 3);
    cjson_add_double(nullptr, "d", 1.0);

    // Printing and parsing again tests what a reader of the text would get, not just the tree in
    // memory.
    char* text = cJSON_PrintUnformatted(obj.get());
    Json back(cJSON_Parse(text));
    cJSON_free(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(cjson_get_int(back.get(), "i", 0), -17);
    EXPECT_EQ(cjson_get_long(back.get(), "l", 0), 4000000000L);
    EXPECT_DOUBLE_EQ(cjson_get_double(back.get(), "d", 0), 0.1);
    EXPECT_STREQ(cjson_get_string(back.get(), "s", nullptr), "hi");
    EXPECT_EQ(cJSON_GetObjectItem(back.get(), "nothing"), nullptr);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(back.get(), "b")));
    const cJSON* ia = cJSON_GetObjectItem(back.get(), "ia");
    ASSERT_EQ(cJSON_GetArraySize(ia), 3);
    EXPECT_EQ(cJSON_GetArrayItem(ia, 1)->valueint, -2);
    const cJSON* fa = cJSON_GetObjectItem(back.get(), "fa");
    ASSERT_EQ(cJSON_GetArraySize(fa), 2);
    EXPECT_EQ(cJSON_GetArrayItem(fa, 1)->valuedouble, -1.25);
    const cJSON* da = cJSON_GetObjectItem(back.get(), "da");
    ASSERT_EQ(cJSON_GetArraySize(da), 2);
    EXPECT_NEAR(cJSON_GetArrayItem(da, 1)->valuedouble, 123456.789, 1e-6);

    // A deep copy does not follow later edits of the original.
    Json dup(cjson_duplicate(obj.get()));
    // Replacing frees the old item, so the duplicate keeps -17 only if it shares no nodes with the
    // original.
    cJSON_ReplaceItemInObject(obj.get(), "i", cJSON_CreateNumber(1));
    EXPECT_EQ(cjson_get_int(dup.get(), "i", 0), -17);
}

TEST(Json, ReadFile)
{
    const std::string dir = testing::TempDir();
    // Returns the path so that the table can create its files in place. The temporary stream
    // closes at the end of its statement, before the file is read; binary mode keeps the "\r\n" as
    // written.
    auto write = [&](const char* name, const std::string& text) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    // A missing file is reported by the stat check, while an empty or truncated one gets as far as
    // the parser. The first two rows are read again by index after the loop, so their order
    // matters.
    struct {
        std::string path;
        bool ok;
        const char* message;
    } const rows[] = {
        {write("lumora_empty_object.json", "{}"), true, nullptr},
        {write("lumora_preset.json", "{\"name\": \"x\",\r\n \"gain\": 2.5}\r\n"), true, nullptr},
        {dir + "/lumora_does_not_exist.json", false, "stat check failed -1"},
        {write("lumora_truncated.json", "{\"a\": [1, 2"), false, "json parse error"},
        {write("lumora_zero_length.json", ""), false, "json parse error"},
        {dir, false, "json parse error"},  // a directory opens but reads nothing
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        engine_test::LogCapture log;
        Json tree(cjson_read_file_to_cjson(r.path.c_str()));
        EXPECT_EQ(static_cast<bool>(tree), r.ok);
        if (r.ok) {
            EXPECT_TRUE(cJSON_IsObject(tree.get()));
            EXPECT_TRUE(log.logged().empty());
        } else {
            // Each failure gives a null tree and exactly one message, at level 4.
            ASSERT_EQ(log.logged().size(), 1u);
            EXPECT_EQ(log.logged()[0].level, 4);
            EXPECT_EQ(log.logged()[0].text, r.message);
        }
    }
    Json empty(cjson_read_file_to_cjson(rows[0].path.c_str()));
    EXPECT_EQ(cJSON_GetArraySize(empty.get()), 0);
    Json preset(cjson_read_file_to_cjson(rows[1].path.c_str()));
    EXPECT_EQ(cjson_get_int(preset.get(), "gain", 0), 3);

    // A null path also returns null and logs once; its wording is not checked.
    engine_test::LogCapture log;
    EXPECT_EQ(cjson_read_file_to_cjson(nullptr), nullptr);
    EXPECT_EQ(log.logged().size(), 1u);
}

}  // namespace
