# Unicode normalisation and case tables for collation come from ICU's common
# library (icu-uc); the collator itself (icu-i18n) is not used.
find_package(ICU 72 REQUIRED COMPONENTS uc)
target_link_libraries(morvalen_core PUBLIC ICU::uc)
