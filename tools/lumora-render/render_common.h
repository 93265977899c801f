#pragma once
// What both modes of lumora-render share: key, scale and number parsing, and the engine's
// resampler over a whole signal.
#include <string>
#include <vector>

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
// The signal at another rate (ratios up to 4), with the interpolator's lag taken off.
std::vector<float> resample(const std::vector<float>& x, int from, int to);

}  // namespace render_common
