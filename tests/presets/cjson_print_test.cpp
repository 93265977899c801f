// The engine's JSON printer: number format and layout.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "preset_test_support.h"

using namespace preset_test;

namespace {

std::string number_text(double d)
{
    char out[CJSON_NUMBER_BUFFER];
    // The buffer is read only when printing succeeded. On failure the marker text matches no
    // expected value, so the case shows up as a plain mismatch.
    return cjson_print_number(d, out) ? std::string(out) : std::string("<failed>");
}

}  // namespace

TEST(NumberPrinter, Table)
{
    // The rows sit on either side of each change of format. Whole numbers are written in full up
    // to 1e20 and with an exponent from 1e21. Fractions keep six decimals at 999999999.5 but take
    // an exponent at 1234567890.5, and small ones switch between 0.000001 and 1e-7. Negative zero
    // loses its sign.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {3, "3"},
        {-7, "-7"},
        {0, "0"},
        {-0.0, "0"},
        {2.5, "2.500000"},
        {-0.25, "-0.250000"},
        {static_cast<double>(0.9f), "0.900000"},
        {0.1234567, "0.123457"},
        {1e-7, "1.000000e-07"},
        {-2.5e-7, "-2.500000e-07"},
        {1e-20, "0"},  // within 2.2e-16 of the integer 0
        {0.000001, "0.000001"},
        {3e9, "3000000000"},
        {2147483647, "2147483647"},
        {-2147483648.0, "-2147483648"},
        {2147483648.0, "2147483648"},
        {1e20, "100000000000000000000"},
        {1e21, "1.000000e+21"},
        {1e22, "1.000000e+22"},
        {1234567890.5, "1.234568e+09"},
        {999999999.5, "999999999.500000"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {1.7976931348623157e308, "1.797693e+308"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, number_text(c.value)) << c.value;
}

// Switches LC_NUMERIC to a locale whose decimal point is a comma: an installed one, or one
// compiled from the system's locale sources into a scratch folder.
bool use_decimal_comma_locale()
{
    // setlocale returns null for a locale that is not installed and changes nothing then. The
    // first success stays in force, and the caller has to restore the old one.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
        if (std::setlocale(LC_NUMERIC, name))
            return true;
    // The process id keeps test processes running side by side out of each other's folder.
    const std::string dir = "/tmp/lumora_locale_" + std::to_string(getpid());
    const std::string build = "mkdir -p " + dir + " && localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(build.c_str()) != 0)
        return false;
    // LOCPATH tells the C library where to look for locales, and is set only around this one call.
    setenv("LOCPATH", dir.c_str(), 1);
    const bool ok = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    unsetenv("LOCPATH");
    std::system(("rm -rf " + dir).c_str());
    return ok;
}

TEST(NumberPrinter, DecimalPointIsAlwaysAFullStop)
{
    // Copied into a string because later setlocale calls may overwrite the storage behind the
    // returned pointer.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    if (!use_decimal_comma_locale())
        GTEST_SKIP() << "no locale with a decimal comma available";
    char check[16];
    // snprintf follows LC_NUMERIC, so the comma here shows that the checks below really run under
    // the other locale.
    std::snprintf(check, sizeof check, "%.1f", 2.5);
    EXPECT_STREQ("2,5", check) << "the locale is in force";
    EXPECT_EQ("2.500000", number_text(2.5));
    EXPECT_EQ("-1.000000e-07", number_text(-1e-7));
    // The locale belongs to the whole process and would leak into later tests. The checks above
    // are EXPECTs, so a failure still reaches this line.
    std::setlocale(LC_NUMERIC, previous.c_str());
}

TEST(NumberPrinter, FormattedLayout)
{
    json_ptr doc = parse(R"({"a": 1, "b": [2.5, "x", true, null], "c": {"d": 1e-7}, "e": {}, "f": []})");
    ASSERT_TRUE(doc);
    char* text = cjson_print_formatted(doc.get());
    ASSERT_NE(nullptr, text);
    // Object members go one to a line, indented by depth, with a tab after the colon, while arrays
    // stay on one line. An empty object still breaks its line, an empty array does not.
    EXPECT_STREQ("{\n\t\"a\":\t1,\n\t\"b\":\t[2.500000, \"x\", true, null],\n\t\"c\":\t{\n\t\t\"d\":\t1.000000e-07\n\t},"
                 "\n\t\"e\":\t{\n\t},\n\t\"f\":\t[]\n}",
                 text);
    cJSON_free(text);

    // NaN has no JSON number: it prints as null, and the source tree is left as it was.
    cJSON* nan = cJSON_CreateObject();
    cJSON_AddNumberToObject(nan, "n", std::nan(""));
    text = cjson_print_formatted(nan);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("{\n\t\"n\":\tnull\n}", text);
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(nan, "n")));
    cJSON_free(text);
    cJSON_Delete(nan);
    // Null input gives null, not an empty text.
    EXPECT_EQ(nullptr, cjson_print_formatted(nullptr));
}
