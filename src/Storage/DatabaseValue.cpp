/*
 * Picks the type name by the variant's active index; the array follows Storage's order.
 */
#include "Storage/DatabaseValue.h"

const char* DatabaseValue::typeName() const
{
    static const char* const names[] = { "NULL", "integer", "real", "text", "blob" };
    return names[m_value.index()];
}
