// pitch-eval: runs the pitch detector hop by hop over the test corpus (scripts/corpus/corpus.py)
// at every rate found there and prints raw pitch accuracy within 50 and 10 cents, the octave-error
// rate and the median absolute error in cents.
//
// The detector has no voicing decision of its own (the analyzer makes it), so accuracy is taken
// over the hops the truth calls voiced: the whole long frame voiced and the true f0 inside the
// evaluated range. A voiced hop without an estimate counts as a miss. The pitch history is weighted
// on hops where more than half the long frame is voiced and the detector found a pitch, as the
// analyzer would with a perfect voicing decision.
//
//   pitch-eval --corpus DIR [--rates 22050,48000] [--min-f0 80] [--max-f0 1000] [--by-kind]
//              [--clips] [--check]
// --check exits 1 unless every rate reaches RPA50 ≥ 0.98, RPA10 ≥ 0.90 and octave errors ≤ 1 %.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pitch_feed.h"
#include "corpus_truth.h"
#include "wav_io.h"
#include "vocoder/pitch_detection.h"

namespace {

// Used when --rates names none. Each of these rates is expected to have its folder in the corpus:
// a missing one fails the run.
constexpr int kDefaultRates[] = {22050, 24000, 32000, 44100, 48000};
// The limits for --check. The two accuracies are lower bounds and the octave rate is an upper one;
// all three are shares of the evaluated hops, from 0 to 1.
constexpr double kMinRpa50 = 0.98;
constexpr double kMinRpa10 = 0.90;
constexpr double kMaxOctave = 0.01;

// ---- Files --------------------------------------------------------------------------------------

using TruthRow = corpus_truth::Row;

// Maps the first column of index.csv to the second, skipping the header line. A line
// `a01,speech,3.2` gives a01 the kind speech; a line with fewer than two commas is ignored.
// Without the file the map is empty and main() puts every clip under "other".
std::map<std::string, std::string> read_kinds(const std::string& corpus)
{
    std::map<std::string, std::string> kinds;
    std::ifstream f(corpus + "/index.csv");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
        const size_t a = line.find(',');
        // When there is no first comma, b takes over npos; searching from a + 1 would wrap round
        // to position 0.
        const size_t b = a == std::string::npos ? a : line.find(',', a + 1);
        if (b != std::string::npos)
            kinds[line.substr(0, a)] = line.substr(a + 1, b - a - 1);
    }
    return kinds;
}

// Returns the names without ".wav", because the same name also leads to the truth file and to the
// kind. A folder that cannot be opened gives an empty list, which main() reports.
std::vector<std::string> clip_names(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".wav") == 0)
                names.push_back(n.substr(0, n.size() - 4));
        }
        closedir(d);
    }
    // readdir() promises no order; sorting keeps the printed rows the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Figures ------------------------------------------------------------------------------------

struct Tally {
    long hops = 0;       // evaluated (voiced, in range)
    long within50 = 0;
    long within10 = 0;
    long octave = 0;     // within 50 cents of a whole number (≠ 0) of octaves away
    long missing = 0;    // no estimate
    std::vector<double> abs_cents;  // every evaluated hop with an estimate
    std::vector<double> scores;     // best_score after every evaluated hop
    std::vector<double> all_scores; // best_score after every hop, voiced or not
    long quiet_hops = 0;            // unvoiced hops (nothing voiced in the long frame)
    long quiet_estimates = 0;       // … where the detector still returned a pitch

    void add(const Tally& o)
    {
        hops += o.hops;
        within50 += o.within50;
        within10 += o.within10;
        octave += o.octave;
        missing += o.missing;
        abs_cents.insert(abs_cents.end(), o.abs_cents.begin(), o.abs_cents.end());
        scores.insert(scores.end(), o.scores.begin(), o.scores.end());
        all_scores.insert(all_scores.end(), o.all_scores.begin(), o.all_scores.end());
        quiet_hops += o.quiet_hops;
        quiet_estimates += o.quiet_estimates;
    }
    // Divides by all evaluated hops, including those without an estimate, so a missing estimate
    // lowers the accuracy. Without any hops the answer is 0.
    double rate_of(long n) const { return hops ? static_cast<double>(n) / hops : 0.0; }
    double median() const
    {
        if (abs_cents.empty())
            return 0.0;
        // nth_element() reorders its input, hence the copy. For an even count the upper of the two
        // middle values is taken: 1, 2, 3, 4 gives 3.
        std::vector<double> v = abs_cents;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    }
    // The deviation divides by n, not n - 1: the values 2 and 4 give a mean of 3 and a deviation
    // of 1. An empty list gives 0 for both.
    static void stats(const std::vector<double>& v, double& mean, double& sd)
    {
        mean = sd = 0.0;
        if (v.empty())
            return;
        for (double s : v)
            mean += s;
        mean /= v.size();
        for (double s : v)
            sd += (s - mean) * (s - mean);
        sd = std::sqrt(sd / v.size());
    }
    void score_stats(double& mean, double& sd) const { stats(scores, mean, sd); }
};

struct Options {
    std::string corpus;
    std::vector<int> rates;
    double min_f0 = 80.0;
    double max_f0 = 1000.0;
    bool by_kind = false;
    bool clips = false;
    bool check = false;
};

// Creates a new detector state for the clip, so no pitch history passes from one clip to the next,
// while the setup and the feed are shared by all clips of a rate. If the state cannot be made, the
// tally comes back empty.
Tally run_clip(const setup* s, pitch_feed::Feed& feed, const std::vector<float>& x, const std::vector<TruthRow>& truth,
               const Options& opt)
{
    Tally t;
    pitch_detection_state* pd = pitch_detection_init(s);
    if (!pd)
        return t;
    // Kept outside the loop, so it starts at zero for each clip and the same object is handed to
    // the detector at every hop.
    pitch_candidates candidates{};
    for (const TruthRow& row : truth) {
        // The frame is placed by the truth row's end_sample, which keeps the estimate and the
        // truth on the same stretch of audio.
        feed.frame_at(x.data(), static_cast<long>(x.size()), row.end_sample);
        feed.spectrum();
        pitch_detection_ac_via_fft2(pd, feed.long_frame.data());
        pitch_detection_get_max_correlation_val(pd);
        pitch_detection_get_max_correlation_val_hpf(pd);
        const float f0 = pitch_detection_run(pd, feed.long_frame.data(), feed.magnitude.data(), &candidates);
        // The decay runs at every hop, voiced or not, and before the weighting, so what this hop
        // adds to the history is first decayed at the next one.
        pitch_detection_apply_decay_to_history(pd);
        if (row.voiced_fraction > 0.5 && f0 > 0.0f)
            pitch_detection_weight_history(pd, f0, 0.0f);

        t.all_scores.push_back(pd->best_score);
        // Hops with only part of the frame voiced are counted neither here nor in the accuracy
        // below; they add to all_scores and may weight the history.
        if (row.voiced_fraction <= 0.0) {
            ++t.quiet_hops;
            t.quiet_estimates += f0 > 0.0f;
        }
        // The range test is written as a negation so that a true f0 of NaN is skipped too.
        // Skipping comes only after the detector has run, since its history needs every hop in
        // order.
        if (row.voiced_fraction < 1.0 || !(row.f0 >= opt.min_f0 && row.f0 <= opt.max_f0))
            continue;
        ++t.hops;
        t.scores.push_back(pd->best_score);
        // A miss stays in hops but gets no entry in abs_cents, so it lowers the accuracy without
        // touching the median.
        if (!(f0 > 0.0f)) {
            ++t.missing;
            continue;
        }
        const double cents = 1200.0 * std::log2(f0 / row.f0);
        const double a = std::fabs(cents);
        t.abs_cents.push_back(a);
        t.within50 += a <= 50.0;
        t.within10 += a <= 10.0;
        // Finds the nearest whole octave and tests what is left over. An estimate of 225 Hz for a
        // true 110 Hz is about 1239 cents off: that rounds to 1 octave with 39 cents left, so it
        // counts. Errors within 50 cents round to 0 octaves, so no hop counts as both.
        const double octaves = std::round(cents / 1200.0);
        t.octave += octaves != 0.0 && std::fabs(cents - 1200.0 * octaves) <= 50.0;
    }
    pitch_detection_destroy(pd);
    return t;
}

// One row under the columns of print_header(); the widths in the two format strings have to be
// changed together. The last column has its own base, the unvoiced hops, and shows 0 when there
// are none.
void print_row(const char* label, const Tally& t)
{
    double mean, sd;
    t.score_stats(mean, sd);
    std::printf("%-22s %6ld  %6.4f  %6.4f  %7.4f  %6.4f  %8.2f   %6.2f %6.2f  %5.3f\n", label, t.hops, t.rate_of(t.within50),
                t.rate_of(t.within10), t.rate_of(t.octave), t.rate_of(t.missing), t.median(), mean, sd,
                t.quiet_hops ? static_cast<double>(t.quiet_estimates) / t.quiet_hops : 0.0);
}

void print_header(const char* first)
{
    std::printf("%-22s %6s  %6s  %6s  %7s  %6s  %8s   %13s  %5s\n", first, "hops", "RPA50", "RPA10", "octave", "none",
                "med|c|", "best_score", "f0@uv");
}

bool parse(int argc, char** argv, Options& opt)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and advances i past it, so the loop does not read a value as an
        // option. A missing value ends the program here with exit code 2.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "pitch-eval: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--corpus") {
            opt.corpus = value("--corpus");
        } else if (a == "--rates") {
            std::string list = value("--rates");
            // Commas become blanks so that the stream can read the numbers one by one:
            // `22050,48000` gives two rates. Reading stops at the first thing that is not a
            // number.
            std::replace(list.begin(), list.end(), ',', ' ');
            std::istringstream in(list);
            int r;
            while (in >> r)
                opt.rates.push_back(r);
        } else if (a == "--min-f0") {
            opt.min_f0 = std::atof(value("--min-f0"));
        } else if (a == "--max-f0") {
            opt.max_f0 = std::atof(value("--max-f0"));
        } else if (a == "--by-kind") {
            opt.by_kind = true;
        } else if (a == "--clips") {
            opt.clips = true;
        } else if (a == "--check") {
            opt.check = true;
        } else {
            return false;
        }
    }
    if (opt.rates.empty())
        opt.rates.assign(std::begin(kDefaultRates), std::end(kDefaultRates));
    // The corpus folder is the one option without a default, so a command line without it leads to
    // the usage text.
    return !opt.corpus.empty();
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (!parse(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: pitch-eval --corpus DIR [--rates 22050,…] [--min-f0 80] [--max-f0 1000] [--by-kind] "
                     "[--clips] [--check]\n");
        return 2;
    }
    const std::map<std::string, std::string> kinds = read_kinds(opt.corpus);
    std::printf("Pitch detector on %s, voiced hops with %.0f ≤ f0 ≤ %.0f Hz\n", opt.corpus.c_str(), opt.min_f0,
                opt.max_f0);
    std::printf("RPA50/RPA10: share within 50/10 cents; octave: share off by whole octaves; none: no estimate;\n"
                "med|c|: median absolute error (cents) of hops with an estimate; best_score: mean and deviation\n"
                "over the evaluated hops; f0@uv: share of unvoiced hops (noise, silence, gaps) given a pitch.\n\n");

    bool pass = true;
    bool unreadable = false;  // a clip that could not be read fails the run, --check or not
    std::vector<std::pair<int, Tally>> totals;
    for (int rate : opt.rates) {
        const std::string dir = opt.corpus + "/" + std::to_string(rate);
        const std::vector<std::string> names = clip_names(dir);
        setup* s = pitch_feed::make_setup(rate);
        // The run goes on with the next rate, so one missing folder does not hide the others'
        // figures. The rate gets no row in the totals, but the flag still makes the exit code 1.
        if (!s || names.empty()) {
            std::fprintf(stderr, "pitch-eval: no corpus or setup at %d Hz (%s)\n", rate, dir.c_str());
            std::free(s);
            unreadable = true;
            continue;
        }
        pitch_feed::Feed feed(s);
        Tally total;
        std::map<std::string, Tally> by_kind;
        if (opt.clips || opt.by_kind) {
            std::printf("-- %d Hz\n", rate);
            print_header(opt.clips ? "clip" : "kind");
        }
        for (const std::string& name : names) {
            std::vector<float> x;
            std::vector<TruthRow> truth;
            int file_rate = 0;
            std::string why;
            std::vector<std::string> warnings;
            const std::string wav = dir + "/" + name + ".wav";
            if (!wav_io::read_mono(wav, x, file_rate, why, &warnings)) {
                std::fprintf(stderr, "pitch-eval: %s: %s\n", wav.c_str(), why.c_str());
                unreadable = true;
                continue;
            }
            wav_io::print_warnings("pitch-eval", wav, warnings);
            // The truth file is read only when the sample rate fits, so the message can tell the
            // two causes apart by testing the rate again.
            if (file_rate != rate || !corpus_truth::read(dir + "/" + name + ".csv", truth)) {
                std::fprintf(stderr, "pitch-eval: %s/%s: %s\n", dir.c_str(), name.c_str(),
                             file_rate != rate ? "the WAV file is not at its folder's rate"
                                               : "cannot read the truth file (.csv)");
                unreadable = true;
                continue;
            }
            const Tally t = run_clip(s, feed, x, truth, opt);
            if (opt.clips)
                print_row(name.c_str(), t);
            const auto k = kinds.find(name);
            // A clip's tally goes both to its kind and to the rate's total, so the rows by kind
            // add up to the total.
            by_kind[k == kinds.end() ? "other" : k->second].add(t);
            total.add(t);
        }
        if (opt.by_kind)
            for (const auto& [kind, t] : by_kind)
                print_row(kind.c_str(), t);
        if (opt.clips || opt.by_kind)
            std::printf("\n");
        totals.emplace_back(rate, total);
        std::free(s);
    }

    print_header("rate");
    for (const auto& [rate, t] : totals) {
        print_row((std::to_string(rate) + " Hz").c_str(), t);
        // A rate without any evaluated hop fails, so an empty result cannot pass for a good one.
        // Misses count against both accuracies, but not against the octave limit.
        const bool ok = t.hops > 0 && t.rate_of(t.within50) >= kMinRpa50 && t.rate_of(t.within10) >= kMinRpa10 &&
                        t.rate_of(t.octave) <= kMaxOctave;
        pass = pass && ok;
    }
    std::printf("\nbest_score over every hop, voiced or not (the voicedness model standardises it with mean "
                "5.94, deviation 6.14):\n");
    for (const auto& [rate, t] : totals) {
        double mean, sd;
        Tally::stats(t.all_scores, mean, sd);
        std::printf("%-22s %6zu hops  mean %6.2f  deviation %5.2f\n", (std::to_string(rate) + " Hz").c_str(),
                    t.all_scores.size(), mean, sd);
    }
    if (opt.check) {
        // The accuracies cover only the clips that were read, so a clip or rate left out must also
        // turn the verdict to FAIL.
        pass = pass && !unreadable;
        std::printf("\nacceptance (RPA50 >= %.2f, RPA10 >= %.2f, octave <= %.2f at every rate): %s\n", kMinRpa50,
                    kMinRpa10, kMaxOctave, pass ? "PASS" : "FAIL");
        return pass ? 0 : 1;
    }
    // Without --check the limits have no effect on the exit code; only unreadable input makes it
    // 1.
    return unreadable ? 1 : 0;
}
