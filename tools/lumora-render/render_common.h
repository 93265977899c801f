#pragma once
// What both modes of lumora-render share: key, scale and number parsing, and what the usages and
// summaries say of the files.
#include <string>

namespace sound_out {
class writer;
}

namespace render_common {

std::string lower(std::string s);
bool parse_int(const std::string& s, int lo, int hi, int& out);
bool parse_key(const std::string& s, int& out);    // C, C#, Db, ... B or 0-11
bool parse_scale(const std::string& s, int& out);  // major, minor, chromatic, ... or 0-14
// The values --key and --scale take, as the usage and the errors list them.
std::string key_values();
std::string scale_values();
// Parses the value after --key or --scale (null: none given); when it is missing or not taken,
// says so on standard error with the values taken, and returns false.
bool parse_key_arg(const char* v, int& out);
bool parse_scale_arg(const char* v, int& out);
// The rates lumora-render drives, processing or passing the input through.
constexpr int kMinRate = 8000;
constexpr int kMaxRate = 384000;
// The rate to render at: --rate (0: none), else the file's. False, with the refusal printed, when
// the file's rate is outside what lumora-render drives and no --rate is given, or when the two are
// too far apart for the resampler.
bool render_rate(const std::string& in, int in_rate, int rate_option, int& rate);
// Says on standard error that the rate is passed through unprocessed (what names it: the input or
// --rate).
void warn_pass_through(const std::string& what, int rate);
// The files taken and written and the rates processed, as the usages say them.
std::string files_usage();
// The written file's format for the summary, with the samples clipped where the format clips.
std::string written_text(const sound_out::writer& out);

}  // namespace render_common
