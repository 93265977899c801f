/*
 * Finds embedded resources by exact name in the generated tables. Both public lookups go through
 * indexOfName, which compares precomputed hashes first and confirms a match by comparing the text,
 * and they turn its -1 into null.
 */
#include "LumoraBinary.h"

#include <array>
#include <cstring>

namespace LumoraBinary
{
namespace
{
    // Hash of every resource name, in table order.
    const std::array<unsigned int, (size_t) namedResourceListSize>& resourceHashes() noexcept
    {
        static const auto hashes = []
        {
            std::array<unsigned int, (size_t) namedResourceListSize> h {};
            for (int i = 0; i < namedResourceListSize; ++i)
                h[(size_t) i] = resourceNameHash (namedResourceList[i]);
            return h;
        }();
        return hashes;
    }

    int indexOfName (const char* name) noexcept
    {
        if (name == nullptr)
            return -1;

        const auto hash = resourceNameHash (name);
        const auto& hashes = resourceHashes();

        // The hash only saves string comparisons; strcmp decides. "Aa" and "BB" both hash to 2112
        // (31 × 65 + 97 and 31 × 66 + 66), so equal hashes do not prove equal names.
        for (int i = 0; i < namedResourceListSize; ++i)
            if (hashes[(size_t) i] == hash && std::strcmp (namedResourceList[i], name) == 0)
                return i;

        return -1;
    }
} // namespace

unsigned int resourceNameHash (const char* resourceNameUTF8) noexcept
{
    unsigned int hash = 0;

    // Going through signed char gives bytes above 127 the same value on every platform: 0xC3 adds
    // -61, not 195. A null name hashes to 0, like an empty one.
    if (resourceNameUTF8 != nullptr)
        for (auto* p = resourceNameUTF8; *p != 0; ++p)
            hash = 31u * hash + (unsigned int) (signed char) *p;

    return hash;
}

const char* getNamedResource (const char* resourceNameUTF8, int& dataSizeInBytes) noexcept
{
    dataSizeInBytes = 0;
    const auto index = indexOfName (resourceNameUTF8);

    if (index < 0)
        return nullptr;

    // The name is one of the table's, so the generated lookup finds its own entry.
    return LumoraBinaryData::getNamedResource (namedResourceList[index], dataSizeInBytes);
}

const char* getNamedResourceOriginalFilename (const char* resourceNameUTF8) noexcept
{
    const auto index = indexOfName (resourceNameUTF8);
    return index < 0 ? nullptr : originalFilenames[index];
}
} // namespace LumoraBinary
