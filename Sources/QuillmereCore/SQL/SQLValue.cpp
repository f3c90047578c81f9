/*
 * Compares SQL values and renders them for diagnostics. Both switch on `kind()`, the index of the
 * variant's held alternative, so the payload pointer dereferenced in each case is not null.
 */
#include "QuillmereCore/SQL/SQLValue.hpp"

#include <ostream>

#include "QuillmereCore/Text/Numbers.hpp"
#include "QuillmereCore/Text/Text.hpp"

namespace quillmere {

std::string SQLValue::debugText() const {
    switch (kind()) {
    case Kind::int_:
        return "int(" + std::to_string(*intValue()) + ")";
    case Kind::double_:
        return "double(" + numbers::formatShortest(*doubleValue()) + ")";
    case Kind::text:
        return "text(\"" + *textValue() + "\")";
    case Kind::blob:
        return "blob(" + std::to_string(blobValue()->size()) + " bytes)";
    case Kind::null:
        break;
    }
    return "null";
}

bool SQLValue::operator==(const SQLValue& other) const {
    // Must come first: the cases below also dereference the other value's payload, which is null
    // when the kinds differ.
    if (kind() != other.kind())
        return false;
    switch (kind()) {
    case Kind::int_:
        return *intValue() == *other.intValue();
    case Kind::double_:
        return *doubleValue() == *other.doubleValue();
    case Kind::text:
        return text::canonicallyEqual(*textValue(), *other.textValue());
    case Kind::blob:
        return *blobValue() == *other.blobValue();
    case Kind::null:
        break;
    }
    // Two NULLs are equal here, unlike under SQL's `=` operator.
    return true;
}

std::ostream& operator<<(std::ostream& out, const SQLValue& value) {
    return out << value.debugText();
}

}  // namespace quillmere
