#pragma once
// The true pitch per hop that the corpus generators write beside each clip: a CSV with a header
// line, then "hop, end_sample, f0, voiced_fraction" per hop.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corpus_truth {

struct Row {
    long hop;
    long end_sample;
    double f0;
    double voiced_fraction;
};

// False when the file cannot be read or holds no rows.
inline bool read(const std::string& path, std::vector<Row>& rows)
{
    std::ifstream f(path);
    std::string line;
    if (!std::getline(f, line))
        return false;
    while (std::getline(f, line)) {
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream in(line);
        Row r{};
        if (in >> r.hop >> r.end_sample >> r.f0 >> r.voiced_fraction)
            rows.push_back(r);
    }
    return !rows.empty();
}

}  // namespace corpus_truth
