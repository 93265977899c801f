/*
 * Decides whether a preset text can be loaded by parsing it with cJSON and walking the tree from
 * the top-level keys to voices, buses and polish stages. checkPreset itself settles two cases, a
 * text that is not an object and a newer engineVersion, and hands the rest to one Checker. The
 * Checker's methods return false on a failure and keep the first message, so the walk stops there
 * and that one problem is reported. The engine's own validator runs last, on a tree whose shape
 * has already passed the checks here.
 */
#include "PresetCheck.h"

#include <initializer_list>
#include <memory>

#include <cjson/cJSON.h>

#include "vocoder/cjson_util.h"
#include "vocoder/preset_io.h"
#include "vocoder/tesmar_preset_loader.h"

// Ties the header's constant to the engine's own number: if one changes alone, the build stops
// here instead of accepting or refusing the wrong versions.
static_assert (Lumora::supportedEngineVersion == ENGINE_VERSION_NUMBER);

namespace Lumora
{
namespace
{
    // Lets unique_ptr free the whole tree on each return path of checkPreset. The child pointers
    // the Checker walks belong to that tree and must not outlive it.
    struct JsonDeleter
    {
        void operator() (cJSON* item) const noexcept { cJSON_Delete (item); }
    };

    // Accepts a null object so that lookups can be nested: when the inner one finds nothing, the
    // outer one returns null too. cJSON matches the key without regard to case.
    const cJSON* member (const cJSON* object, const char* key) noexcept
    {
        return object != nullptr ? cJSON_GetObjectItem (object, key) : nullptr;
    }

    // cJSON's integer value of a number (truncated, saturated); 0 for anything else.
    int integerValue (const cJSON* item) noexcept
    {
        return cJSON_IsNumber (item) ? item->valueint : 0;
    }

    juce::String quoted (const char* key) { return "\"" + juce::String (key) + "\""; }

    // Collects the first problem; later problems never replace it.
    class Checker
    {
    public:
        bool passed() const noexcept { return message.isEmpty(); }
        const juce::String& firstProblem() const noexcept { return message; }

        // Returns false even when an older message is kept, so a check can end in "return fail
        // (...)" or "|| fail (...)". The problem must not be empty, because passed() reads an
        // empty message as success.
        bool fail (const juce::String& problem)
        {
            if (message.isEmpty())
                message = problem;
            return false;
        }

        // Tests presence only: a member holding JSON null or a value of the wrong type still
        // counts as there.
        bool has (const cJSON* object, const char* key, const juce::String& context)
        {
            return member (object, key) != nullptr || fail (context + " is missing " + quoted (key));
        }

        // Stops at the first absent key, so the order of the list decides which one is reported.
        bool hasAll (const cJSON* object, std::initializer_list<const char*> keys, const juce::String& context)
        {
            for (auto* key : keys)
                if (! has (object, key, context))
                    return false;
            return true;
        }

        // One message covers a member that is absent, not an array or too short. With n = 12, 11
        // items fail and 13 pass.
        bool arrayOfAtLeast (const cJSON* object, const char* key, int n, const juce::String& context)
        {
            const auto* item = member (object, key);
            if (cJSON_IsArray (item) && cJSON_GetArraySize (item) >= n)
                return true;
            return fail (context + " needs " + quoted (key) + " with at least " + juce::String (n) + " items");
        }

        bool arrayOfAtMost (const cJSON* object, const char* key, int n, const juce::String& context)
        {
            const auto* item = member (object, key);
            // An absent array is fine here. The type is not tested: cJSON counts children, so a
            // plain number has size 0 and passes.
            if (item == nullptr || cJSON_GetArraySize (item) <= n)
                return true;
            return fail (context + " has more than " + juce::String (n) + " " + quoted (key) + " items");
        }

        bool group (const cJSON* root, const char* key)
        {
            const auto* g = member (root, key);
            // The bus is optional, but once the member exists its keys are required.
            if (g == nullptr)
                return true;

            const auto context = "Bus " + juce::String (key);
            return hasAll (g, { "distortionOn", "distortionMultiplier", "gateAttackTime", "gateHoldTime",
                                "gateReleaseTime", "chopperOn" }, context)
                && arrayOfAtMost (g, "gateSequencer", 16, context);
        }

        // Checks one stage, which holds either an index from 0 to limit - 1 or the custom index,
        // whose settings sit beside it in polish under customKey.
        bool polishStage (const cJSON* polish, const char* stageKey, int limit, const char* customKey,
                          std::initializer_list<const char*> requiredKeys)
        {
            const auto* stage = member (polish, stageKey);
            if (stage == nullptr)
                return true;

            // A stage that is not a number reads as 0, and 5.9 is cut to 5.
            const auto index = integerValue (stage);
            // Tested before the range, so the custom index is accepted whatever the limit is. A
            // custom index without its settings object passes; an object that exists must be
            // complete.
            if (index == POLISH_CUSTOM_INDEX)
            {
                const auto* custom = member (polish, customKey);
                return custom == nullptr || hasAll (custom, requiredKeys, "Polish " + juce::String (customKey));
            }

            if (index >= 0 && index < limit)
                return true;

            return fail ("Polish " + juce::String (stageKey) + " " + juce::String (index) + " is out of range");
        }

        bool polish (const cJSON* root)
        {
            const auto* p = member (root, "polish");
            if (p == nullptr)
                return true;

            // The chain ends at the first failing stage. The limit is exclusive: 6 allows 0 to 5,
            // while the reverb's 7 also allows 6.
            return polishStage (p, "compressor_preset", 6, "custom_compressor_preset",
                                { "enabled", "mode", "attack_sec", "hp_cutoff", "input_gain", "output_gain", "ratio",
                                  "wet_dry", "threshold_db", "auto_threshold_diff", "release" })
                && polishStage (p, "de_esser_preset", 6, "custom_de_esser_preset",
                                { "enabled", "mode", "ratio", "attack_time_sec", "crossover_freq", "release_time_sec",
                                  "threshold_db", "voiced_sibilance_diff" })
                && polishStage (p, "eq_preset", 6, "custom_eq_preset",
                                { "enabled", "band1_gain", "band2_gain", "band3_gain", "band4_gain", "band5_gain",
                                  "band6_gain" })
                && polishStage (p, "delay_preset", 6, "custom_delay_preset",
                                { "enabled", "tempo_sync", "duck", "pre_release_time_sec", "release_time_sec",
                                  "attack_time_sec", "threshold", "right_time_param", "right_fb_db", "left_time_param",
                                  "left_fb_db", "crossover_db", "wet_db", "dry_db" })
                && polishStage (p, "reverb_preset", 7, "custom_reverb_preset",
                                { "enabled", "damp", "mix", "room_size", "width", "pre_delay_ms" });
        }

        bool fmVoice (const cJSON* voice, const juce::String& context)
        {
            // If either level is missing, fm is null and the next check reports "fmArchType" as
            // missing.
            const auto* fm = member (member (voice, "glottalSynthParams"), "fmVoiceParams");
            if (! has (fm, "fmArchType", context + " FM params"))
                return false;

            int j = 0;
            const auto* operators = member (fm, "operators");
            // Walks cJSON's sibling list directly. An absent or empty "operators" skips the loop
            // and passes.
            for (const auto* op = operators != nullptr ? operators->child : nullptr; op != nullptr; op = op->next)
            {
                // The number in the message is the operator's position in the list, counted from
                // 1, not its operatorNumber.
                const auto opContext = context + " FM operator " + juce::String (++j);
                const auto* number = member (op, "operatorNumber");
                // Compares the double rather than the truncated integer, so a value half a step
                // above the maximum is refused instead of being cut down to it.
                if (! (cJSON_IsNumber (number) && number->valuedouble >= 1.0 && number->valuedouble <= TESMAR_FM_OPERATORS))
                    return fail (opContext + " has an operatorNumber outside 1-" + juce::String (TESMAR_FM_OPERATORS));

                if (! has (op, "tuningType", opContext))
                    return false;

                const auto* tuning = member (op, "tuningType");
                // Without a numeric type there is no way to tell which tuning keys are needed, so
                // only the type's presence is required.
                if (! cJSON_IsNumber (tuning))
                    continue;

                const auto type = integerValue (tuning);
                // Each tuning type needs just the keys it uses; for a type other than these three
                // no further key is demanded.
                const bool tuned = type == NEAREST_TO_FREQUENCY ? has (op, "hzTarget", opContext)
                                 : type == F0_MUL               ? has (op, "f0Mul", opContext)
                                 : type == SEMITONES            ? hasAll (op, { "coarseTuning", "fineTuning" }, opContext)
                                                                : true;
                if (! tuned)
                    return false;
            }
            return true;
        }

        // Checks one voice, with number counted from 1 for the message. Keys come first, then what
        // the glottal and panning types require, then array sizes.
        bool voice (const cJSON* v, int number)
        {
            const auto context = "Voice " + juce::String (number);
            if (! cJSON_IsObject (v))
                return fail (context + " is missing");

            if (! hasAll (v, { "synthesisType", "unvoicedGainDb", "hiPassNoiseGainDb", "maxSinusoids",
                               "voiceAdjustmentDb", "vibratoStrategy", "vibratoAmplitude", "vibratoFrequency",
                               "vibratoAttackSec", "frequencyStrategy", "stretchCoefficient", "formantStrategy",
                               "formantPivot", "formantMul", "formantConstant", "spectralEqType", "eqSpeed", "eqAmount",
                               "evidenceThreshold", "clampFactor", "panningType" }, context))
                return false;

            const auto* glottalType = member (v, "glottalSynthType");
            // Only exactly 12 brings in the FM checks. fmVoice has already recorded its message,
            // so a bare false is enough.
            if (cJSON_IsNumber (glottalType) && glottalType->valuedouble == 12.0 && ! fmVoice (v, context))
                return false;

            const auto* panning = member (v, "panningType");
            // The LFO keys are required from panning type 1 upwards; for 0 they may be absent.
            if (cJSON_IsNumber (panning) && panning->valuedouble >= 1.0
                && ! hasAll (v, { "panLfoSpeed", "panLfoAmount" }, context))
                return false;

            // The upper limits apply to optional arrays, while the lower limits also make their
            // arrays mandatory.
            return arrayOfAtMost (v, "harmRatios", 32, context)
                && arrayOfAtLeast (v, "eq", 60, context)
                && arrayOfAtMost (v, "harmonicEq", 33, context)
                && arrayOfAtLeast (v, "harmony", 12, context)
                && arrayOfAtLeast (v, "sequencer", 16, context);
        }

    private:
        juce::String message;
    };
} // namespace

PresetCheck checkPreset (const juce::String& presetText)
{
    PresetCheck result;

    const std::unique_ptr<cJSON, JsonDeleter> document (cJSON_Parse (presetText.toRawUTF8()));
    const auto* root = document.get();
    // Catches both a failed parse, where root is null, and valid JSON of another kind, such as an
    // array. The status stays at its default, invalid.
    if (! cJSON_IsObject (root))
    {
        result.message = "Not a JSON object";
        char why[160];
        if (cjson_describe_object_problem (presetText.toRawUTF8(), why, static_cast<int> (sizeof (why))))
            result.detail = juce::String::fromUTF8 (why);
        return result;
    }

    // Runs before the structure checks, so a preset from a newer engine is reported as newer and
    // not as damaged. For example, 17 returns here with an empty message.
    if (const auto* version = member (root, "engineVersion"); cJSON_IsNumber (version))
    {
        result.engineVersion = version->valueint;
        if (result.engineVersion > supportedEngineVersion)
        {
            result.status = PresetCheck::Status::newerEngine;
            return result;
        }
    }
    else
    {
        // Also reached when the version is present but not a number, such as the text "16".
        result.engineVersion = 10;
    }

    Checker check;
    juce::String engineReason;
    // A lambda, so that each failed step can simply return while the result is filled in at one
    // place below.
    const auto run = [&]
    {
        if (! check.hasAll (root, { "numVoices", "tempo", "presetScaleLength" }, "Preset"))
            return;

        // A value that is not a number becomes 0 and is refused as "Preset has 0 voices".
        const int n = integerValue (member (root, "numVoices"));
        if (n < 1 || n > TESMAR_MAX_VOICES)
        {
            check.fail ("Preset has " + juce::String (n) + " voices");
            return;
        }

        if (! check.arrayOfAtLeast (root, "voices", n, "Preset"))
            return;

        // The size check above guarantees n entries, so v is not null inside the loop; after the
        // nth it may be, but the loop has ended. Entries beyond n are not looked at.
        const auto* v = member (root, "voices")->child;
        for (int i = 1; i <= n; ++i, v = v->next)
            if (! check.voice (v, i))
                return;

        if (! (check.group (root, "group1") && check.group (root, "group2") && check.polish (root)))
            return;

        // Reached only when the checks above passed. The sentence for the user stays general, and
        // the validator's own reason, if it gives one, is kept apart for the detail field.
        preset_problem problem {};
        if (! preset_io_preset_check (root, &problem))
        {
            check.fail ("The engine refused the preset: a value is missing, out of range or the wrong type");
            if (problem.found)
                engineReason = juce::String::fromUTF8 (problem.text);
        }
    };
    run();

    if (check.passed())
    {
        result.status = PresetCheck::Status::ok;
        return result;
    }

    result.message = check.firstProblem();
    result.detail = engineReason;
    return result;
}
} // namespace Lumora
