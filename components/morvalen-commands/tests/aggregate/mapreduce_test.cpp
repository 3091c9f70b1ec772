/*
 * Feeds the source text of map functions to emitted_field and checks that a field name comes back
 * for an emit of one plain field with the count 1, and nullopt for the other shapes listed.
 */
#include "morvalen_commands/mapreduce.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvalen_commands::mapreduce {
namespace {

TEST(MapReduceShapeTest, OnlyTheCountPerFieldEmitIsRecognised) {
  struct Case {
    std::string_view map;
    // nullopt means the text is not recognised, as with the count 10, which starts with a 1 but is
    // another number.
    std::optional<std::string> field;
  } const cases[] = {
      {"function() { emit(this.cat, 1); }", "cat"},
      {"function(){emit ( this . cat , 1 ) ;}", "cat"},
      {"function() {\n  emit(\n\tthis.cat,\n 1\n  );\n}", "cat"},
      {"function() { emit(\xc2\xa0this.x_1, 1); }", "x_1"},  // a no-break space
      {"xemit(this.a,1)", "a"},                              // no separator needed
      {"function() { emit(this.cat, 2); }", std::nullopt},
      {"function() { emit(this.a.b, 1); }", std::nullopt},
      {"function() { emit(this['cat'], 1); }", std::nullopt},
      {"function() { emit(this., 1); }", std::nullopt},
      {"function() { emit(this.cat, 10); }", std::nullopt},
      // Only the first emit counts.
      {"function() { emit(this.a, 2); emit(this.b, 1); }", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Puts the map text into a failure message, since the comparison itself prints only the two
    // field values.
    SCOPED_TRACE(c.map);
    EXPECT_EQ(emitted_field(c.map), c.field);
  }
}

}  // namespace
}  // namespace morvalen_commands::mapreduce
