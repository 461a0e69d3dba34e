// Reading and writing inside JSON values: subscripts, paths, typed accessors, literals,
// comparison, and walking a value as a collection.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/JSON.h"

namespace brimvale::util {
namespace {

// ---- subscripts and paths ----

struct ReadCase {
  const char* document;
  // Steps run from left to right. An integer asks for an array position and a string for a
  // dictionary key, so the kind of step decides whether a mismatch is worded as an "Array[...]" or
  // a "Dictionary[...]" failure.
  JSONPath path;
  std::optional<Object> expected;  // absent: a Null carrying the error below
  // Compared only in rows where expected is absent, so success rows leave both this and the
  // message at their defaults.
  std::int64_t code = 0;
  const char* message = "";
};

// The error names the step that failed, not the last one. For {"x":1} with the path "a", "b", 0 it
// names "a". For {"a":"x"} with "a", "b", 5 the first step succeeds, the second meets a string,
// and the 5 leaves no mark on the message.
TEST(JsonSubscript, ReadsServeOrCarryTheErrorOfTheFirstFailingStep) {
  const ReadCase cases[] = {
      {"[10,20]", {1}, Object(20)},
      {"[10,20]", {2}, std::nullopt, errorCodeIndexOutOfBounds, "Array[2] is out of bounds"},
      {"[10,20]", {-1}, std::nullopt, errorCodeIndexOutOfBounds, "Array[-1] is out of bounds"},
      {R"({"a":1})", {"a"}, Object(1)},
      {R"({"a":1})", {"b"}, std::nullopt, errorCodeKeyNotFound, "Dictionary[\"b\"] does not exist"},
      {R"({"a":null})", {"a"}, Object(nullptr)},
      {"[null]", {0}, Object(nullptr)},
      {R"({"a":1})", {0}, std::nullopt, errorCodeTypeMismatch, "Array[0] failure, It is not an array"},
      {"\"s\"", {3}, std::nullopt, errorCodeTypeMismatch, "Array[3] failure, It is not an array"},
      {"1", {0}, std::nullopt, errorCodeTypeMismatch, "Array[0] failure, It is not an array"},
      {"true", {0}, std::nullopt, errorCodeTypeMismatch, "Array[0] failure, It is not an array"},
      {"null", {0}, std::nullopt, errorCodeTypeMismatch, "Array[0] failure, It is not an array"},
      {"[1]", {"k"}, std::nullopt, errorCodeTypeMismatch, "Dictionary[\"k\"] failure, It is not an dictionary"},
      {"2", {"k"}, std::nullopt, errorCodeTypeMismatch, "Dictionary[\"k\"] failure, It is not an dictionary"},
      {R"({"x":1})", {"a", "b", 0}, std::nullopt, errorCodeKeyNotFound, "Dictionary[\"a\"] does not exist"},
      {R"({"a":[{"b":[7,8]}]})", {"a", 0, "b", 1}, Object(8)},
      {R"({"a":[{"b":[7,8]}]})", {"a", 1, "b"}, std::nullopt, errorCodeIndexOutOfBounds, "Array[1] is out of bounds"},
      {R"({"a":"x"})", {"a", "b", 5}, std::nullopt, errorCodeTypeMismatch, "Dictionary[\"b\"] failure, It is not an dictionary"},
  };
  for (const auto& c : cases) {
    const JSON result = JSON::fromString(c.document).atPath(c.path);
    SCOPED_TRACE(c.document);
    if (c.expected) {
      EXPECT_EQ(result.object(), *c.expected);
      // A stored null and a failed read both have type Null, so the missing error is what tells
      // the two apart. The rows reading null out of {"a":null} and [null] depend on this check.
      EXPECT_EQ(result.error(), nullptr);
    } else {
      EXPECT_EQ(result.type(), Type::Null);
      // ASSERT rather than EXPECT, because the next lines dereference the pointer. A failure here
      // leaves the whole test, so later rows are not run.
      ASSERT_NE(result.error(), nullptr);
      EXPECT_EQ(result.error()->domain, ErrorDomain);
      EXPECT_EQ(result.error()->code, c.code);
      EXPECT_EQ(result.error()->localizedDescription, c.message);
    }
  }
}

TEST(JsonSubscript, SubscriptFormsAgreeAndErrorsPassOnUnchanged) {
  const JSON doc = JSON::fromString(R"({"a":{"b":[1,{"c":"deep"}]}})");
  EXPECT_EQ(doc["a"]["b"][1]["c"].string(), "deep");
  EXPECT_EQ(doc.atPath("a", "b", 1, "c").string(), "deep");
  EXPECT_EQ(doc.atPath(JSONPath{"a", "b", 1, "c"}).string(), "deep");

  // Kept in a variable so that the chained read can be compared by pointer. Equal text would not
  // be enough: further subscripts must hand on the first error rather than build their own
  // mismatch error.
  const JSON missing = doc["zz"];
  const JSON chained = missing["x"][3];
  EXPECT_EQ(chained.error(), missing.error());  // the same error object
  // An empty path takes no step and gives back the value it was called on, including any error
  // that value holds.
  EXPECT_EQ(missing.atPath(JSONPath{}).error(), missing.error());
  EXPECT_EQ(doc.atPath(JSONPath{}), doc);
  // A container that carries an error still serves its own elements.
  EXPECT_EQ(JSON::fromString("[1]").atPath(JSONPath{}).error(), nullptr);
}

TEST(JsonSubscript, IntegerAndKeyWritesOnlyReplaceInsideExistingContainers) {
  JSON array = JSON::fromString("[1,2,3]");
  // Position 3 is one past the end of a three-element array. An integer write replaces an existing
  // element and does not append, and a negative position does not count from the end, so both
  // writes leave [1,2,3].
  array.set(3, JSON(9));
  array.set(-1, JSON(9));
  EXPECT_EQ(array.object(), Object::parse("[1,2,3]"));
  array.set(2, JSON("z"));
  EXPECT_EQ(array.object(), Object::parse(R"([1,2,"z"])"));
  array.set("k", JSON(1));
  EXPECT_EQ(array.object(), Object::parse(R"([1,2,"z"])"));

  JSON dict = JSON::fromString(R"({"a":1})");
  dict.set("b", JSON(2));
  dict.set("a", JSON::fromString("[true]"));
  EXPECT_EQ(dict.object(), Object::parse(R"({"a":[true],"b":2})"));
  dict.set(0, JSON(5));
  EXPECT_EQ(dict.object(), Object::parse(R"({"a":[true],"b":2})"));

  // Scalars have no slots to write to. Neither a key nor an index write may turn one into a
  // container, not even null.
  for (const char* text : {"5", "null", "\"s\""}) {
    JSON scalar = JSON::fromString(text);
    scalar.set("k", JSON(1));
    scalar.set(0, JSON(1));
    EXPECT_EQ(scalar, JSON::fromString(text));
  }

  // A value carrying an error is refused by the subscript writes...
  const JSON failedRead = dict["missing"];
  // The refused writes must leave no trace: dict keeps its two keys "a" and "b", and array keeps 1
  // at position 0.
  dict.set("c", failedRead);
  array.set(0, failedRead);
  EXPECT_EQ(dict.count(), 2);
  EXPECT_EQ(array[0].intValue(), 1);
  // ...but a one-element path stores its null object.
  dict.setPath({"c"}, failedRead);
  // Checks the stored dictionary itself, since reading an absent key would also give a Null. The
  // later check for no error confirms that the null was stored without the error it came with.
  EXPECT_TRUE(dict.object().contains("c"));
  EXPECT_TRUE(dict["c"].object().is_null());
  EXPECT_EQ(dict["c"].error(), nullptr);
}

// Only the last step of a path may add something, and only as a dictionary key. {"a":{}} accepts
// "a", "b", while {} stays empty for the same path because the level "a" is missing. An array
// index past the end, a step into a string and an empty path all change nothing.
TEST(JsonSubscript, PathWritesNeverCreateMissingLevels) {
  struct Case {
    const char* document;
    JSONPath path;
    const char* expected;
  } cases[] = {
      {R"({"a":{}})", {"a", "b"}, R"({"a":{"b":5}})"},
      {"{}", {"a", "b"}, "{}"},
      {"{}", {"a"}, R"({"a":5})"},
      {R"([{"k":0}])", {0, "k"}, R"([{"k":5}])"},
      {R"([{"k":0}])", {1, "k"}, R"([{"k":0}])"},
      {R"({"a":[1,2]})", {"a", 1}, R"({"a":[1,5]})"},
      {R"({"a":[1,2]})", {"a", 2}, R"({"a":[1,2]})"},
      {R"({"a":"text"})", {"a", "b"}, R"({"a":"text"})"},
      {R"({"a":1})", {}, R"({"a":1})"},
      {"[1]", {"x"}, "[1]"},
  };
  for (const auto& c : cases) {
    JSON value = JSON::fromString(c.document);
    value.setPath(c.path, JSON(5));
    EXPECT_EQ(value.object(), Object::parse(c.expected)) << c.document;
    // A write that is ignored is also silent. The value does not pick up an error, so a caller has
    // to read back to learn whether the write took effect.
    EXPECT_EQ(value.error(), nullptr);
  }
}

TEST(JsonSubscript, CopiesAndReadsAreIndependentOfLaterWrites) {
  JSON original = JSON::fromString(R"({"list":[1,2,3],"n":1})");
  const JSON copy = original;
  const JSON list = original["list"];
  // Taken before the writes on purpose. The generator has to go on yielding the content from this
  // moment, so the loop below still sees n as 1 after original has moved on to 2.
  auto generator = original.generate();
  original.setPath({"list", 0}, JSON(100));
  original.set("n", JSON(2));
  EXPECT_EQ(copy.atPath("list", 0).intValue(), 1);
  EXPECT_EQ(copy["n"].intValue(), 1);
  EXPECT_EQ(list[0].intValue(), 1);
  EXPECT_EQ(original.atPath("list", 0).intValue(), 100);
  int entries = 0;
  while (auto element = generator.next()) {
    // Entries are matched by key instead of by position, so the check does not depend on the order
    // in which the dictionary is walked.
    if (element->first == "n") {
      EXPECT_EQ(element->second.intValue(), 1);
    }
    ++entries;
  }
  EXPECT_EQ(entries, 2);

  // A read element written on its own does not change its container.
  JSON element = original["list"];
  element.set(0, JSON(-1));
  EXPECT_EQ(original.atPath("list", 0).intValue(), 100);
  // Writing a value into itself copies it.
  JSON self = JSON::fromString("[1,2]");
  // The argument is the same object that is being modified. The old content has to be held before
  // the slot is replaced, giving [[1,2],2] and not a value that contains itself.
  self.set(0, self);
  EXPECT_EQ(self.object(), Object::parse("[[1,2],2]"));
}

TEST(JsonSubscript, ValuesSharingATreeMayBeWrittenOnDifferentThreads) {
  const JSON shared = JSON::fromString(R"({"list":[0,0,0],"name":"x"})");
  // Failures are counted here and asserted on the main thread after the joins. The counter is
  // atomic because all four threads may increment it.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The other
    // locals are captured by reference, which holds because the threads are joined before those
    // locals go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        JSON mine = shared;             // shares the tree until it writes
        JSON element = shared["list"];  // so does a read element
        // t % 3 gives slots 1, 2, 0 and 1 for threads 1 to 4. Threads 1 and 4 write different
        // numbers to the same slot of their own copies, so a write leaking through the shared tree
        // would show up as a wrong value or as a nonzero slot in shared.
        mine.setPath({"list", t % 3}, JSON(t));
        element.set(0, JSON(-t));
        if (mine.atPath("list", t % 3).intValue() != t || element[0].intValue() != -t ||
            shared.atPath("list", t % 3).intValue() != 0) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(shared.object(), Object::parse(R"({"list":[0,0,0],"name":"x"})"));
}

// ---- typed accessors ----

TEST(JsonAccessors, ReadersByKind) {
  // A Bool also reads as a number: number() is present and marked as a bool, and int_() gives 1.
  // Its text form comes only from the converting stringValue(), while string() stays absent
  // because the value is not a String.
  const JSON t = JSON::fromString("true");
  EXPECT_EQ(t.bool_(), true);
  EXPECT_TRUE(t.boolValue());
  ASSERT_TRUE(t.number().has_value());
  EXPECT_TRUE(t.number()->isBool());
  EXPECT_EQ(t.int_(), 1);
  EXPECT_EQ(t.stringValue(), "true");
  EXPECT_FALSE(t.string().has_value());

  const JSON one = JSON(1), zero = JSON(0), twoAndHalf = JSON(2.5);
  // The optional readers answer by kind and the Value readers convert. JSON(1) therefore has no
  // bool_(), yet its boolValue() is true, as for other nonzero numbers such as 2.5.
  EXPECT_FALSE(one.bool_().has_value());
  EXPECT_TRUE(one.boolValue());
  EXPECT_FALSE(zero.boolValue());
  EXPECT_TRUE(twoAndHalf.boolValue());
  EXPECT_EQ(twoAndHalf.int_(), 2);
  EXPECT_EQ(JSON(42).stringValue(), "42");
  EXPECT_EQ(JSON(1.5).stringValue(), "1.5");
  EXPECT_FALSE(JSON(42).string().has_value());

  for (const char* text : {"[1]", "{}", "null"}) {
    const JSON v = JSON::fromString(text);
    EXPECT_FALSE(v.boolValue()) << text;
    EXPECT_EQ(v.stringValue(), "") << text;
    EXPECT_EQ(v.intValue(), 0) << text;
    EXPECT_FALSE(v.number().has_value()) << text;
  }
  // The fallback for a value with no number is a zero stored as a double, not as an integer, which
  // matters to code that looks at the encoding.
  EXPECT_EQ(JSON::fromString("[1]").numberValue().encoding(), Number::Encoding::Double);
  EXPECT_EQ(JSON::fromString("[1]").numberValue().doubleValue(), 0.0);
}

// Text is judged by how it begins, after leading spaces, a sign and leading zeros. "-0009" reaches
// the 9 and is true, "000" runs out of digits and is false, and "+x" has neither a digit nor a
// true-like letter after its sign.
TEST(JsonAccessors, StringsAsBooleansAndNumbers) {
  struct Case {
    const char* text;
    bool boolValue;
  } bools[] = {{" true", true}, {" yes", true}, {" 1", true}, {" 7", true}, {"-0009", true}, {"T", true}, {"false", false}, {"no", false}, {"0", false}, {"", false}, {"000", false}, {"+x", false}};
  for (const auto& c : bools) EXPECT_EQ(JSON(c.text).boolValue(), c.boolValue) << '"' << c.text << '"';

  struct NumberCase {
    const char* text;
    double value;
  } numbers[] = {{"2.5", 2.5}, {"abc", 0}, {"  -12", -12}, {"1e3", 1000}, {"12abc", 12}, {".5", 0.5}, {"-", 0}, {"", 0}, {"3.", 3}, {"1e", 1}};
  // The longest numeric prefix counts and the rest is dropped: "12abc" gives 12, and "1e" gives 1
  // because its exponent has no digits. With no usable prefix, as in "-", the result is 0.
  // double_() stays absent even for "2.5", since the value is still a String.
  for (const auto& c : numbers) {
    EXPECT_DOUBLE_EQ(JSON(c.text).numberValue().doubleValue(), c.value) << c.text;
    EXPECT_DOUBLE_EQ(JSON(c.text).doubleValue(), c.value) << c.text;
    EXPECT_FALSE(JSON(c.text).double_().has_value());
  }
  // This is 2^53 + 1, which a double cannot hold. Going through a double would give
  // 9007199254740992, so integer text has to be parsed as an integer.
  EXPECT_EQ(JSON("9007199254740993").int64Value(), 9007199254740993);
}

TEST(JsonAccessors, NumbersByWidth) {
  // Narrow integer readers keep the low bits instead of clamping: 300 - 256 = 44, and 70000 -
  // 65536 = 4464 for both 16-bit types. Fractions are cut toward zero first, so -2.9 becomes -2.
  EXPECT_EQ(JSON(300).int8Value(), 44);
  EXPECT_EQ(JSON(-1).uInt8Value(), 255);
  EXPECT_EQ(JSON(70000).int16Value(), 4464);
  EXPECT_EQ(JSON(70000).uInt16Value(), 4464);
  EXPECT_EQ(JSON(-2.9).int32Value(), -2);
  EXPECT_EQ(JSON(4294967296.0 + 5).uInt32Value(), 5u);
  EXPECT_EQ(JSON::fromString("18446744073709551615").uInt64Value(), 18446744073709551615ull);
  EXPECT_EQ(JSON(1e300).int64Value(), INT64_MAX);  // saturates instead of overflowing
  EXPECT_FLOAT_EQ(JSON(0.25).floatValue(), 0.25f);
  EXPECT_EQ(JSON("x").int8(), std::nullopt);
  EXPECT_EQ(JSON(true).uInt(), 1u);

  JSON v;
  v.setUInt8(200);
  EXPECT_EQ(v.type(), Type::Number);
  EXPECT_EQ(v.uInt8(), 200);
  v.setInt16(std::nullopt);
  EXPECT_EQ(v.type(), Type::Null);
  v.setDoubleValue(0.5);
  EXPECT_EQ(v.double_(), 0.5);
  // The largest unsigned value must keep its unsignedness through storage and printing. Treated as
  // signed, the same bits would print as -1.
  v.setUInt64Value(18446744073709551615ull);
  EXPECT_EQ(v.rawText(), "18446744073709551615");
}

TEST(JsonAccessors, WritersReplaceContentAndClearErrors) {
  // Starts from a failed read so that the first write has an error to clear. The steps after it
  // switch between kinds and Null, so a writer that did nothing would leave the previous type and
  // fail its check.
  JSON v = JSON::fromString("{}")["missing"];
  ASSERT_NE(v.error(), nullptr);
  v.setBoolValue(true);
  EXPECT_EQ(v.type(), Type::Bool);
  EXPECT_EQ(v.error(), nullptr);
  v.setIntValue(1);
  EXPECT_EQ(v.type(), Type::Number);
  v.setInt_(std::nullopt);
  EXPECT_EQ(v.type(), Type::Null);
  v.setString("s");
  EXPECT_EQ(v.type(), Type::String);
  v.setString(std::nullopt);
  EXPECT_EQ(v.type(), Type::Null);
  v.setArrayObject(ObjectArray{1, "a"});
  EXPECT_EQ(v.type(), Type::Array);
  v.setArrayObject(std::nullopt);
  EXPECT_EQ(v.type(), Type::Null);
  v.setDictionaryObject(ObjectDictionary{{"k", 1}});
  EXPECT_EQ(v["k"].intValue(), 1);
  // A Number made from a bool makes the value a Bool, not a Number, so the kind follows what the
  // number holds and not which setter was called.
  v.setNumber(Number::fromBool(false));
  EXPECT_EQ(v.type(), Type::Bool);
  v.setStringValue("x");
  EXPECT_EQ(v.string(), "x");

  JSON unknown = JSON::fromObject(Object::binary({1}));
  EXPECT_FALSE(unknown.null().has_value());
  unknown.setNull();
  EXPECT_EQ(unknown.type(), Type::Null);
  EXPECT_EQ(unknown.error(), nullptr);
  EXPECT_TRUE(unknown.null().has_value());
}

// The answer depends on the kind of error, not on whether there is one. A missing key makes it
// false, also when passed down a chain, while an index out of bounds, a wrong container kind and
// unparsable text such as "{" all still count as existing.
TEST(JsonAccessors, ExistsIsFalseOnlyForMissingKeys) {
  const JSON doc = JSON::fromString(R"({"a":[1]})");
  EXPECT_FALSE(doc["b"].exists());
  EXPECT_FALSE(doc["b"]["c"][0].exists());
  EXPECT_TRUE(doc["a"][5].exists());
  EXPECT_TRUE(doc["a"]["x"].exists());
  EXPECT_TRUE(doc["a"].exists());
  EXPECT_TRUE(JSON(1).exists());
  EXPECT_TRUE(JSON::fromString("{").exists());
  EXPECT_FALSE(static_cast<bool>(doc["b"]));
  EXPECT_TRUE(static_cast<bool>(JSON("yes")));
}

// The text is encoded as it stands, so an existing escape is escaped again: %41 becomes %2541. The
// ? and & survive, # becomes %23, and é becomes its two UTF-8 bytes. A scheme starting with a
// digit, a port that is not a number, and a value that is not a String give no URL.
TEST(JsonAccessors, UrlEncodesQueryText) {
  struct Case {
    JSON value;
    std::optional<std::string> url;
  } cases[] = {
      {JSON("http://h/a b"), "http://h/a%20b"},
      {JSON("http://h/%41"), "http://h/%2541"},
      {JSON("http://h/?q=1&r=é#x"), "http://h/?q=1&r=%C3%A9%23x"},
      {JSON("relative/path"), "relative/path"},
      {JSON("1http://x"), std::nullopt},
      {JSON("http://host:port/"), std::nullopt},
      {JSON(5), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.URL(), c.url) << c.value.description();
  JSON v;
  v.setURL("https://example.test/x?y=1");
  EXPECT_EQ(v.string(), "https://example.test/x?y=1");
  v.setURL(std::nullopt);
  EXPECT_EQ(v.type(), Type::Null);
}

// Each container has an optional view, absent for the wrong kind, and a Value view, empty for the
// wrong kind. The Object views return a pointer that is null on a mismatch, hence the ASSERT
// before the size is read.
TEST(JsonAccessors, ContainerViews) {
  const JSON array = JSON::fromString(R"([1,"a"])");
  const JSON dict = JSON::fromString(R"({"k":true})");
  ASSERT_TRUE(array.array().has_value());
  const auto values = array.arrayValue();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].type(), Type::Number);
  EXPECT_EQ(values[1].type(), Type::String);
  EXPECT_FALSE(dict.array().has_value());
  EXPECT_TRUE(dict.arrayValue().empty());
  EXPECT_TRUE(array.dictionaryValue().empty());
  EXPECT_EQ(dict.dictionaryValue().at("k").type(), Type::Bool);
  ASSERT_NE(array.arrayObject(), nullptr);
  EXPECT_EQ(array.arrayObject()->size(), 2u);
  EXPECT_EQ(dict.arrayObject(), nullptr);
  ASSERT_NE(dict.dictionaryObject(), nullptr);
  EXPECT_EQ(array.dictionaryObject(), nullptr);
}

// ---- literals and comparison ----

TEST(JsonLiterals, EachLiteralGivesTheKindOfItsObject) {
  EXPECT_EQ(JSON::fromBooleanLiteral(true).type(), Type::Bool);
  EXPECT_EQ(JSON::fromIntegerLiteral(1).type(), Type::Number);
  // Equality looks at the kind first: true and 1 differ here even though the Bool would read as
  // the integer 1.
  EXPECT_FALSE(JSON::fromBooleanLiteral(true) == JSON::fromIntegerLiteral(1));
  EXPECT_EQ(JSON::fromFloatLiteral(2.5).double_(), 2.5);
  EXPECT_EQ(JSON::fromNilLiteral().type(), Type::Null);
  EXPECT_TRUE(JSON::fromNilLiteral() == JSON::nullValue());
  EXPECT_TRUE(JSON(nullptr) == JSON::nullValue());
  // With a repeated key the later entry wins, so the literal ends up with one key holding 2.
  EXPECT_EQ(JSON::fromDictionaryLiteral({{"a", 1}, {"a", 2}}).object(), Object::parse(R"({"a":2})"));
  EXPECT_EQ(JSON::fromArrayLiteral({}).type(), Type::Array);
  EXPECT_EQ(JSON::fromArrayLiteral({}).count(), 0);
  EXPECT_EQ(JSON::fromDictionaryLiteral({}).type(), Type::Dictionary);
  EXPECT_EQ(JSON::fromStringLiteral("é"), JSON::fromUnicodeScalarLiteral(U'é'));
  EXPECT_EQ(JSON::fromStringLiteral("é"), JSON::fromExtendedGraphemeClusterLiteral("é"));
  EXPECT_EQ(JSON::fromArrayLiteral({1, "two", true}).object(), Object::parse(R"([1,"two",true])"));
  EXPECT_EQ(JSON(std::string("s")).type(), Type::String);
  EXPECT_EQ(JSON(7u).type(), Type::Number);
}

// Only strings and numbers have a real order. For arrays, dictionaries, nulls and bools, <= and >=
// hold just when the values are equal, and < and > do not hold at all. Mixed kinds fail every
// ordering, so !(a < b) must not be taken to mean a >= b. Binary objects are unequal even with the
// same bytes.
TEST(JsonComparison, EqualityAndOrderingsByKind) {
  struct Case {
    JSON a, b;
    // Expected results of ==, <, <=, > and >= in that order. The result of != is derived from eq
    // in the loop.
    bool eq, lt, le, gt, ge;
  } cases[] = {
      {JSON::fromString("1"), JSON::fromString("true"), false, false, false, false, false},
      {JSON::fromString("[1,2]"), JSON::fromString("[1,2]"), true, false, true, false, true},
      {JSON::fromString("[1,2]"), JSON::fromString("[2,1]"), false, false, false, false, false},
      {JSON::fromString(R"({"a":1})"), JSON::fromString(R"({"a":1.0})"), true, false, true, false, true},
      {JSON::fromString(R"({"a":1})"), JSON::fromString(R"({"a":1,"b":2})"), false, false, false, false, false},
      {JSON::nullValue(), JSON::fromString("null"), true, false, true, false, true},
      {JSON::fromObject(Object::binary({1})), JSON::fromObject(Object::binary({1})), false, false, false, false, false},
      {JSON("apple"), JSON("banana"), false, true, true, false, false},
      {JSON("a"), JSON("ab"), false, true, true, false, false},
      {JSON("b"), JSON("a"), false, false, false, true, true},
      {JSON("\xc3\xa9"), JSON("e\xcc\x81"), true, false, true, false, true},  // canonically equivalent
      {JSON("\xc3\xa9"), JSON("f"), false, false, false, true, true},
      {JSON(true), JSON(true), true, false, true, false, true},
      {JSON(true), JSON(false), false, false, false, false, false},
      {JSON(1), JSON(2), false, true, true, false, false},
      {JSON(2.5), JSON(2), false, false, false, true, true},
      {JSON(1), JSON("1"), false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.description() + " vs " + c.b.description());
    EXPECT_EQ(c.a == c.b, c.eq);
    EXPECT_EQ(c.a != c.b, !c.eq);
    EXPECT_EQ(c.a < c.b, c.lt);
    EXPECT_EQ(c.a <= c.b, c.le);
    EXPECT_EQ(c.a > c.b, c.gt);
    EXPECT_EQ(c.a >= c.b, c.ge);
  }
}

// ---- collection ----

std::vector<std::string> keysOf(const JSON& value) {
  std::vector<std::string> keys;
  // For an array the key is the position as decimal text, so the same helper serves both container
  // kinds.
  for (auto [key, element] : value) keys.push_back(key);
  return keys;
}

TEST(JsonCollection, ArraysWalkByPositionAndGenerator) {
  const JSON array = JSON::fromString(R"([10,"b",[1]])");
  EXPECT_EQ(array.count(), 3);
  EXPECT_EQ(array.endIndex(), JSONIndex::array(3));
  // Position 0 advanced by 2 is the last element, and its successor 3 is the end index, one past
  // the data.
  EXPECT_EQ(array.startIndex().advancedBy(2).successor(), array.endIndex());
  EXPECT_EQ(array.subscript(array.startIndex()).first, "0");
  EXPECT_EQ(array.subscript(array.startIndex()).second.intValue(), 10);
  EXPECT_EQ(array.first()->second.intValue(), 10);
  EXPECT_EQ(keysOf(array), (std::vector<std::string>{"0", "1", "2"}));

  auto generator = array.generate();
  std::vector<std::string> seen;
  while (auto element = generator.next()) seen.push_back(element->first + "=" + element->second.rawText(StringEncoding::UTF8, 0).value());
  EXPECT_EQ(seen, (std::vector<std::string>{"0=10", "1=b", "2=[1]"}));
  // Asked twice, since a finished generator has to stay finished and not start over or step
  // further.
  EXPECT_FALSE(generator.next().has_value());
  EXPECT_FALSE(generator.next().has_value());

  // Nested containers can be walked in their turn.
  EXPECT_EQ(array.subscript(JSONIndex::array(2)).second.type(), Type::Array);
  EXPECT_EQ(array.subscript(JSONIndex::array(2)).second.count(), 1);
  // A position outside the array reads as the empty pair.
  EXPECT_EQ(array.subscript(JSONIndex::array(7)).first, "");
  EXPECT_EQ(array.subscript(JSONIndex::array(7)).second.type(), Type::Null);

  // "b" and [1] have no integer reading and count as 0, so the result is 20, 0, 0. map keeps one
  // result for each element instead of skipping those that do not convert.
  const auto doubled = array.map([](const JSONElement& e) { return e.second.intValue() * 2; });
  EXPECT_EQ(doubled, (std::vector<std::int64_t>{20, 0, 0}));
  const auto strings = array.filter([](const JSONElement& e) { return e.second.type() == Type::String; });
  ASSERT_EQ(strings.size(), 1u);
  // A filtered element keeps the key of its original position, 1, and is not renumbered from 0.
  EXPECT_EQ(strings[0].first, "1");
}

TEST(JsonCollection, DictionariesAndEmptyValues) {
  const JSON dict = JSON::fromString(R"({"x":1})");
  EXPECT_EQ(dict.count(), 1);
  EXPECT_EQ(dict.startIndex().successor(), dict.endIndex());
  auto generator = dict.generate();
  auto entry = generator.next();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->first, "x");
  EXPECT_EQ(entry->second.type(), Type::Number);
  EXPECT_FALSE(generator.next().has_value());
  EXPECT_EQ(keysOf(JSON::fromString(R"({"b":1,"a":2,"c":3})")).size(), 3u);

  // Scalars and null walk exactly like empty containers, so a caller can loop over a value without
  // first checking its kind.
  for (const char* text : {"[]", "{}", "\"s\"", "1", "true", "null"}) {
    const JSON value = JSON::fromString(text);
    SCOPED_TRACE(text);
    EXPECT_EQ(value.count(), 0);
    EXPECT_EQ(value.underestimateCount(), 0);
    EXPECT_TRUE(value.isEmpty());
    EXPECT_EQ(value.startIndex(), value.endIndex());
    EXPECT_FALSE(value.first().has_value());
    EXPECT_FALSE(value.generate().next().has_value());
    EXPECT_TRUE(value.map([](const JSONElement&) { return 1; }).empty());
    EXPECT_TRUE(keysOf(value).empty());
    EXPECT_EQ(value.startIndex().distanceTo(value.endIndex()), 0);
  }
  // Subscripting a scalar by index yields the empty pair without an error, unlike an integer
  // subscript on a scalar, which reports a type mismatch.
  const auto scalar = JSON(5).subscript(JSONIndex());
  EXPECT_EQ(scalar.first, "");
  EXPECT_EQ(scalar.second.type(), Type::Null);
  EXPECT_EQ(scalar.second.error(), nullptr);
  EXPECT_EQ(JSON::fromString("[]").startIndex(), JSONIndex::array(0));
}

TEST(JsonCollection, IndexOrderings) {
  const JSON dict = JSON::fromString(R"({"a":1,"b":2})");
  const JSONIndex d0 = dict.startIndex(), d1 = d0.successor();
  // An array index without a position sorts before position 0, and its successor is position 0.
  // Indexes of different kinds, such as a0 and d0, are unordered and unequal, so all five
  // comparisons come out false.
  const JSONIndex a0 = JSONIndex::array(0), none = JSONIndex::array(std::nullopt);
  struct Case {
    JSONIndex l, r;
    bool eq, lt, le, gt, ge;
  } cases[] = {
      {a0, d0, false, false, false, false, false},
      {a0, JSONIndex(), false, false, false, false, false},
      {none, a0, false, true, true, false, false},
      {none, none, true, false, true, false, true},
      {a0, JSONIndex::array(1), false, true, true, false, false},
      {d1, d0, false, false, false, true, true},
      {d1, dict.endIndex(), false, true, true, false, false},
      {JSONIndex(), JSONIndex(), true, false, true, false, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(c.l == c.r, c.eq);
    EXPECT_EQ(c.l < c.r, c.lt);
    EXPECT_EQ(c.l <= c.r, c.le);
    EXPECT_EQ(c.l > c.r, c.gt);
    EXPECT_EQ(c.l >= c.r, c.ge);
  }
  EXPECT_EQ(none.successor(), a0);
}

TEST(JsonCollection, SlicesAndSplit) {
  const JSON array = JSON::fromString("[1,0,2,3,0,0,4]");
  // Counts larger than the array are clamped, so dropping 50 of 7 elements gives an empty slice.
  EXPECT_TRUE(array.dropFirst(50).isEmpty());
  EXPECT_TRUE(array.dropLast(50).isEmpty());
  EXPECT_TRUE(array.prefix(0).isEmpty());
  EXPECT_EQ(array.prefix(2).startIndex(), JSONIndex::array(0));
  EXPECT_EQ(array.prefix(2).endIndex(), JSONIndex::array(2));
  // Slices keep the positions of the array they came from. The last of seven elements is the range
  // 6 to 7, so code walking a slice must begin at its startIndex() and not at 0.
  EXPECT_EQ(array.suffix(1).startIndex(), JSONIndex::array(6));
  EXPECT_EQ(array.suffix(1).endIndex(), JSONIndex::array(7));
  EXPECT_EQ(array.dropFirst(5).count(), 2);
  EXPECT_EQ(array.dropLast(2).count(), 5);
  // prefixThrough includes the element at its index, giving positions 0 and 1, whereas prefixUpTo
  // stops before its index.
  EXPECT_EQ(array.prefixThrough(JSONIndex::array(1)).count(), 2);
  EXPECT_EQ(array.suffixFrom(JSONIndex::array(3)).elements().front().second.intValue(), 3);
  EXPECT_EQ(array.prefixUpTo(JSONIndex::array(3)).count(), 3);

  auto isZero = [](const JSONElement& e) { return e.second.intValue() == 0; };
  auto sizes = [](const std::vector<JSONSlice>& slices) {
    std::vector<std::int64_t> out;
    for (const auto& s : slices) out.push_back(s.count());
    return out;
  };
  // The zeros separate [1], [2,3] and [4]. Between the two adjacent zeros lies an empty slice,
  // which appears only when the second argument is true.
  EXPECT_EQ(sizes(array.split(10, false, isZero)), (std::vector<std::int64_t>{1, 2, 1}));
  EXPECT_EQ(sizes(array.split(10, true, isZero)), (std::vector<std::int64_t>{1, 2, 0, 1}));
  // The first argument limits the number of cuts, not of slices. After one cut the remainder
  // 2,3,0,0,4 stays whole with its zeros, giving sizes 1 and 5, and with no cuts the array comes
  // back as one slice of 7.
  EXPECT_EQ(sizes(array.split(1, false, isZero)), (std::vector<std::int64_t>{1, 5}));
  EXPECT_EQ(sizes(array.split(0, false, isZero)), (std::vector<std::int64_t>{7}));
  EXPECT_TRUE(JSON::fromString("[]").split(3, false, isZero).empty());
  // With empty slices kept, n cuts give n + 1 slices: an empty array gives one empty slice, and
  // [0] gives one on either side of its separator.
  EXPECT_EQ(JSON::fromString("[]").split(3, true, isZero).size(), 1u);
  EXPECT_EQ(sizes(JSON::fromString("[0]").split(3, true, isZero)), (std::vector<std::int64_t>{0, 0}));

  const JSON dict = JSON::fromString(R"({"a":1,"b":2,"c":3})");
  EXPECT_EQ(dict.dropFirst(1).count(), 2);
  // Dictionaries slice by walking position too, and the elements keep their own keys.
  EXPECT_EQ(dict.suffix(1).elements().front().first, "c");
}

}  // namespace
}  // namespace brimvale::util
