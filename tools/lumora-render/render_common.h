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
// The signal at another rate (ratios up to 4), with the interpolator's lag taken off.
std::vector<float> resample(const std::vector<float>& x, int from, int to);

}  // namespace render_common
