/*
 * Compares texts with an ICU collator set up once in the constructor, and by bytes when there is
 * none, when it fails or when it finds a tie.
 */
#include "QuillmereCore/Text/NaturalOrder.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>

namespace quillmere {

struct NaturalOrder::Collation {
    std::unique_ptr<icu::Collator> collator;
};

NaturalOrder::NaturalOrder() : collation_(std::make_unique<Collation>()) {
    UErrorCode status = U_ZERO_ERROR;
    auto& collator = collation_->collator;
    collator.reset(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status)) {
        collator.reset();
        return;
    }
    // Secondary strength ignores case but still tells accents apart.
    collator->setStrength(icu::Collator::SECONDARY);
    // Digit runs compare as numbers: "file2" comes before "file10".
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
}

// Defined here because deleting `Collation` needs its complete type.
NaturalOrder::~NaturalOrder() = default;

bool NaturalOrder::operator()(const std::string& a, const std::string& b) const {
    if (const auto& collator = collation_->collator) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult r = collator->compareUTF8(a, b, status);
        if (U_SUCCESS(status) && r != UCOL_EQUAL)
            return r == UCOL_LESS;
    }
    return a < b;
}

}  // namespace quillmere
