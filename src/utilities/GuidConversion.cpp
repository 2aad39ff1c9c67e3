/*
 * Converts between GUID and QUuid member by member, so neither direction depends on the two types
 * sharing a memory layout.
 */
#include "utilities/GuidConversion.h"

#include <algorithm>
#include <iterator>

namespace tq3::win {

QUuid uuidFromGUID(const GUID& g)
{
    return QUuid(g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                 g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

GUID guidFromUuid(const QUuid& u)
{
    GUID g;
    g.Data1 = u.data1;
    g.Data2 = u.data2;
    g.Data3 = u.data3;
    // The source sets the count: all eight bytes of data4.
    std::copy(std::begin(u.data4), std::end(u.data4), std::begin(g.Data4));
    return g;
}

} // namespace tq3::win
