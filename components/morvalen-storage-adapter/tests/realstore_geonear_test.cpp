// $geoNear through dispatch over the real store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realstore_fixture.h"

namespace morvalen_storage_adapter::testing {
namespace {

// Runs $geoNear as an aggregate command on a freshly seeded collection and checks which documents
// come back, in what order and at what distance. geo_near builds the command text and sends it
// through run, and ids_and turns the reply's batch into (_id, distance) pairs. Distances are in
// meters when near is a GeoJSON Point, while the [x, y] tests use plain coordinate units. The
// refusal test compares whole error replies instead of batches.
class RealStoreGeoNearTest : public RealStoreTest {
 protected:
  // Both arguments go into the shell text as they are, so coll must bring its own quotes ("'c'")
  // and rest must start with a comma, as in ", {$match: {_id: 5}}".
  BsonDocument geo_near(std::string_view coll, std::string_view spec, std::string_view rest = "") {
    return run("{aggregate: " + std::string(coll) + ", pipeline: [{$geoNear: " + std::string(spec) +
               "}" + std::string(rest) + "], cursor: {}}");
  }
  std::vector<std::pair<BsonValue, double>> ids_and(const BsonDocument& reply,
                                                    std::string_view field) {
    std::vector<std::pair<BsonValue, double>> out;
    for (const auto& d : batch(reply)) {
      const BsonValue* v = d.get(field);
      // A missing or non-double distance fails the test here but does not stop the loop. The pair
      // then gets -1, which no distance can equal, so the later comparison points at the broken
      // entry.
      EXPECT_TRUE(v && v->is_double()) << shape(d);
      out.emplace_back(*d.get("_id"), v && v->is_double() ? v->as_double() : -1);
    }
    return out;
  }
};

// Length of one degree of arc on a sphere of radius 6378100 m, about 111319 m. The first test puts
// its points on the meridian of longitude 0, so a point at latitude n lies n times this far from
// [0, 0].
constexpr double kMetersPerDegree = 6378100.0 * 3.14159265358979323846 / 180.0;

TEST_F(RealStoreGeoNearTest, PointOrdersNearestFirstInMeters) {
  // Documents 3 and 4 have no usable location, one lacking loc and one holding a string, and must
  // be dropped without an error. The other three mix GeoJSON points and a bare pair, and are
  // stored out of distance order so that a plain scan order would fail.
  seed("c", {doc("{_id: 1, loc: {type: 'Point', coordinates: [0, 2]}}"),
             doc("{_id: 2, loc: [0, 1]}"), doc("{_id: 3, other: 1}"), doc("{_id: 4, loc: 'x'}"),
             doc("{_id: 5, loc: {type: 'Point', coordinates: [0, 3]}}")});
  // The specs below give no key, so the stage has to find loc through this index.
  expect_ok(run("{createIndexes: 'c', indexes: [{key: {loc: '2dsphere'}, name: 'loc'}]}"));
  BsonDocument reply = geo_near("'c'",
                                "{near: {type: 'Point', coordinates: [0, 0]}, "
                                "distanceField: 'd', spherical: false}");
  auto got = ids_and(reply, "d");
  ASSERT_EQ(got.size(), 3u) << shape(reply);
  const int expected_ids[] = {2, 1, 5};
  // Ids 2, 1 and 5 sit at latitudes 1, 2 and 3, so entry i is i + 1 degrees away. The tolerance is
  // one meter, and meters are expected although spherical is false.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, BsonValue(expected_ids[i]));
    EXPECT_NEAR(got[i].second, kMetersPerDegree * static_cast<double>(i + 1), 1.0);
  }
  // query narrows, includeLocs copies the location.
  reply = geo_near("'c'",
                   "{near: [0, 0], spherical: true, distanceField: 'd', query: {_id: {$gt: 1}},"
                   " includeLocs: 'where'}");
  // The query leaves ids 2 to 5, and 3 and 4 still drop out for want of a location, which makes
  // two. Id 2 is the nearer, so its bare pair is what includeLocs must copy unchanged.
  ASSERT_EQ(batch(reply).size(), 2u) << shape(reply);
  EXPECT_EQ(shape(*batch(reply)[0].get("where")), shape(val("[0, 1]")));
}

TEST_F(RealStoreGeoNearTest, LimitsMultiplierAndTies) {
  // Distances from [0, 0] are 5 for id 1 (3-4-5 triangle), 5.000001 for id 2, 1 for ids 3 and 4,
  // and 0 for id 5. Id 2 lies just outside a bound of 5, and 3 and 4 tie.
  seed("p",
       {doc("{_id: 1, a: [3, 4]}"), doc("{_id: 2, a: [5.000001, 0]}"), doc("{_id: 3, a: [0, 1]}"),
        doc("{_id: 4, a: [1, 0]}"), doc("{_id: 5, a: [0, 0], info: 3}")});
  // Both bounds are inclusive: maxDistance 5 keeps id 1 and minDistance 1 keeps ids 3 and 4. A
  // string bound is ignored, so '5' lets id 2 through. Bounds apply to the distance before the
  // multiplier: with maxDistance 1 and multiplier 2, ids 3 and 4 stay although they would be
  // reported at 2.
  struct Case {
    std::string_view spec;
    std::vector<int> ids;
  } const cases[] = {
      {"{near: [0, 0], key: 'a', distanceField: 'd', maxDistance: 5}", {5, 3, 4, 1}},
      {"{near: [0, 0], key: 'a', distanceField: 'd', maxDistance: '5'}", {5, 3, 4, 1, 2}},
      {"{near: [0, 0], key: 'a', distanceField: 'd', minDistance: 1, maxDistance: 5}", {3, 4, 1}},
      {"{near: [0, 0], key: 'a', distanceField: 'd', maxDistance: 1, distanceMultiplier: 2}",
       {5, 3, 4}},
      {"{near: [0, 0], key: 'a', distanceField: 'd', query: {$expr: {$gt: [{$divide: [1, "
       "{$subtract: "
       "['$_id', 5]}]}, -10]}}}",
       {3, 4, 1, 2}},
  };
  // In the $expr case id 5 divides by 5 - 5 = 0 and is left out of the result without failing the
  // command. The tied ids 3 and 4 are expected in that order throughout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    std::vector<BsonValue> want;
    for (int id : c.ids) want.emplace_back(id);
    EXPECT_EQ(ids(batch(geo_near("'p'", c.spec))), want);
  }
  auto doubled = ids_and(
      geo_near("'p'", "{near: [0, 0], key: 'a', distanceField: 'd', distanceMultiplier: 2}"), "d");
  ASSERT_EQ(doubled.size(), 5u);
  // The order is 5, 3, 4, 1, 2, so index 3 is id 1 at 5 times 2. The values are exact in a double,
  // hence no tolerance.
  EXPECT_EQ(doubled[3].second, 10.0);
  // A distance field under a non-document replaces it.
  BsonDocument reply =
      geo_near("'p'", "{near: [0, 0], key: 'a', distanceField: 'info.d'}", ", {$match: {_id: 5}}");
  EXPECT_EQ(shape(*batch(reply).at(0).get("info")), shape(val("{d: 0.0}")));
}

TEST_F(RealStoreGeoNearTest, Refusals) {
  // Collection two gets two geo indexes, which makes a missing key ambiguous, and none gets no geo
  // index at all.
  seed("two", {doc("{_id: 1}")});
  expect_ok(
      run("{createIndexes: 'two', indexes: [{key: {a: '2d'}, name: 'a'},"
          " {key: {b: '2dsphere'}, name: 'b'}]}"));
  seed("none", {doc("{_id: 1}")});
  const ErrorCase cases[] = {
      {"{aggregate: 'two', pipeline: [{$geoNear: {near: [0, 0]}}], cursor: {}}", 2, "BadValue",
       "$geoNear requires a string `distanceField`"},
      {"{aggregate: 1, pipeline: [{$geoNear: {near: [0, 0], distanceField: 'd'}}], cursor: {}}", 2,
       "BadValue", "$geoNear requires a collection"},
      {"{aggregate: 'none', pipeline: [{$geoNear: {near: [0, 0], distanceField: 'd'}}], "
       "cursor: {}}",
       2, "BadValue",
       "$geoNear requires a geo index; no `key` given and the collection has no 2d/2dsphere "
       "index"},
      {"{aggregate: 'two', pipeline: [{$geoNear: {near: [0, 0], distanceField: 'd'}}], "
       "cursor: {}}",
       2, "BadValue", "$geoNear: more than one geo index \u2014 specify `key` to disambiguate"},
      {"{aggregate: 'two', pipeline: [{$geoNear: {near: ['a', 0], key: 'a', distanceField: "
       "'d'}}], cursor: {}}",
       2, "BadValue", "$geoNear `near` coords must be numbers"},
      {"{aggregate: 'two', pipeline: [{$geoNear: {near: {type: 'Point'}, key: 'a', "
       "distanceField: 'd'}}], cursor: {}}",
       2, "BadValue", "$geoNear `near` Point needs coordinates"},
      {"{aggregate: 'two', pipeline: [{$geoNear: {near: {type: 'Point', coordinates: [1]}, key: "
       "'a', distanceField: 'd'}}], cursor: {}}",
       2, "BadValue", "$geoNear `near` Point needs [lng, lat]"},
      {"{aggregate: 'two', pipeline: [{$geoNear: {near: [1, 2, 3], key: 'a', distanceField: "
       "'d'}}], cursor: {}}",
       2, "BadValue", "$geoNear `near` must be a GeoJSON Point or [x, y]"},
  };
  // The first case also lacks key, yet it is answered with the distanceField error, so that check
  // comes before the index choice.
  expect_errors(cases);
  // Naming the key settles the choice without the indexes.
  expect_ok(
      run("{aggregate: 'two', pipeline: [{$geoNear: {near: [0, 0], key: 'a', "
          "distanceField: 'd'}}], cursor: {}}"));
}

}  // namespace
}  // namespace morvalen_storage_adapter::testing
