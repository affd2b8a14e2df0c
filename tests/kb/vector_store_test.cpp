/*
 * Runs the vector store and its filter parser against real database files in temporary folders. A
 * test first registers a project id for a folder and then ensures its table, in that order,
 * because ensuring fails for an unknown id. Rows go in through add_documents and come back either
 * through the store's searches, which see one project, or through the raw connection, which sees
 * the whole table. Refusals are checked by their error text, and after a refused append the row
 * count is read again to show that nothing changed.
 */
#include "kb/vector_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <thread>

#include "core/sqlite.hpp"
#include "kb/vector_filter.hpp"
#include "support/temp_dir.hpp"
#include "vector_fixture.hpp"

namespace orbitane::kb {
namespace {

namespace fs = std::filesystem;
using test::add;
using test::count_rows;
using test::Rows;
using test::rows;
using test::vec;

constexpr std::size_t W = 8;

// Members are destroyed in reverse order, so the store goes before the temporary folder that holds
// its files.
class VectorStoreTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  VectorStore store;
  // The folder does not depend on the project id. Two projects that both use the default share one
  // database file, which FilterBeforeLimit relies on.
  std::string dir(const std::string& name = "p") const { return (tmp / name / "data").string(); }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void open(const std::string& project, std::size_t width = W, const std::string& folder = "p") {
    ASSERT_TRUE(store.init_project(project, dir(folder)));
    ASSERT_TRUE(store.create_table_if_not_exists(project, width));
  }
  // Dereferences the result unchecked, so the project must be registered at the time of the call.
  VectorConnection conn(const std::string& project) { return *store.get_connection(project); }
};

TEST_F(VectorStoreTest, EveryOperationNeedsARegisteredProject) {
  const std::string expected = "Knowledge base not initialized for project: nobody";
  EXPECT_EQ(store.get_connection("nobody").error(), expected);
  EXPECT_EQ(store.create_table_if_not_exists("nobody", W).error(), expected);
  auto r = rows("a", 0, 1, W);
  EXPECT_EQ(add(store, "nobody", r, W).error(), expected);
  // The filter is a valid one, so the error can only come from the missing registration.
  EXPECT_EQ(store.delete_documents("nobody", "true").error(), expected);
  EXPECT_EQ(store.vector_search(vec(0, W), "nobody", 3).error(), expected);
  EXPECT_EQ(store.vector_search_ids("nobody", vec(0, W), 3).error(), expected);
  EXPECT_FALSE(store.has_connection("nobody"));
}

TEST_F(VectorStoreTest, ConnectingCreatesTheFolderAndTheFirstEnsureCreatesAnEmptyTable) {
  // Shows that the folder checked below is made by init_project and was not there before.
  ASSERT_FALSE(fs::exists(dir()));
  ASSERT_TRUE(store.init_project("p", dir()));
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_TRUE(store.has_connection("p"));
  EXPECT_THAT(*conn("p")->table_names(), ::testing::IsEmpty());
  ASSERT_TRUE(store.create_table_if_not_exists("p", W));
  EXPECT_THAT(*conn("p")->table_names(), ::testing::ElementsAre("knowledge_base"));
  EXPECT_EQ(*conn("p")->open_table("knowledge_base")->schema(), project_table_schema(W));
  EXPECT_EQ(count_rows(conn("p")), 0u);
  // Searching an empty table succeeds with no hits; it is not an error.
  EXPECT_THAT(*store.vector_search(vec(1, W), "p", 5), ::testing::IsEmpty());

  // Ensuring again with the same width keeps the table and the rows added in between.
  ASSERT_TRUE(add(store, "p", rows("a", 0, 3, W), W));
  ASSERT_TRUE(store.create_table_if_not_exists("p", W));
  EXPECT_EQ(count_rows(conn("p")), 3u);
}

TEST_F(VectorStoreTest, ConnectingAFileOrATwiceUsedIdKeepsTheRightRegistration) {
  open("p", W, "first");
  std::ofstream(tmp / "plain-file") << "x";
  std::string bad = (tmp / "plain-file").string();
  // The path names a plain file, so no database folder can be opened there. The failed call must
  // leave the earlier registration of "p" in place, which the path check below confirms.
  auto r = store.init_project("p", bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to connect to the SQLite vector database at " + bad + ": ")) << r.error();
  EXPECT_EQ(conn("p")->file().parent_path(), fs::path(dir("first")));

  // A second connection under the same id replaces the first.
  open("p", W, "second");
  ASSERT_TRUE(add(store, "p", rows("a", 0, 2, W), W));
  EXPECT_EQ(conn("p")->file().parent_path(), fs::path(dir("second")));
  // Opened past the store, because "p" now leads to the second folder only. No rows here and two
  // there show that the append followed the new registration.
  auto first = VectorDatabase::connect(dir("first"));
  EXPECT_EQ(count_rows(*first), 0u);
  EXPECT_EQ(count_rows(conn("p")), 2u);
}

TEST_F(VectorStoreTest, ReleasingWritesALineOnlyWhenSomethingWasRegistered) {
  open("p");
  // Taken while "p" is still registered; afterwards conn would have no connection to return.
  auto held = conn("p");
  ::testing::internal::CaptureStdout();
  // Releasing an unknown id does nothing and prints nothing. The two calls are captured separately
  // so that each one's output can be judged alone.
  store.release_connection("nobody");
  std::string quiet = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  store.release_connection("p");
  std::string released = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "");
  EXPECT_THAT(released, ::testing::HasSubstr("[VectorStore] Released the vector database connection of project p"));
  EXPECT_FALSE(store.has_connection("p"));
  // A copy taken before still works.
  EXPECT_EQ(count_rows(held), 0u);
}

// Tables of other shapes found on opening: which are rebuilt empty, which stay with their rows.
TEST_F(VectorStoreTest, EnsuringRebuildsOnlyTablesOfTheWrongShape) {
  auto field = [](std::string n, DataType t) { return Field{std::move(n), std::move(t), true}; };
  Schema four{{field("id", DataType::utf8()), field("project_id", DataType::utf8()), field("text", DataType::utf8()),
               field("vector", DataType::float_list(8))}};
  // Starts from the expected five columns, so the added one makes six.
  Schema six = project_table_schema(8);
  six.fields.push_back(field("extra", DataType::utf8()));
  // Five columns with a list of 8 in fifth place. The check goes by the number of columns and the
  // width of the fifth, not by names, so this table is kept.
  Schema renamed{{field("a", DataType::utf8()), field("b", DataType::utf8()), field("c", DataType::utf8()),
                  field("d", DataType::utf8()), field("e", DataType::float_list(8))}};
  // The fifth column is text, so there is no width to compare and the table is kept as well.
  Schema no_list{{field("id", DataType::utf8()), field("project_id", DataType::utf8()), field("text", DataType::utf8()),
                  field("metadata", DataType::utf8()), field("vector", DataType::utf8())}};
  struct Case {
    const char* name;
    Schema schema;
    std::size_t width;
    bool rebuilt;
    const char* warning;
  } cases[] = {
      {"four columns", four, 8, true, "Schema mismatch: expected 5 columns, found 4 (project p)"},
      {"six columns", six, 8, true, "Schema mismatch: expected 5 columns, found 6 (project p)"},
      {"another width", project_table_schema(768), 512, true, "Vector dimension mismatch: table 768d, model 512d (project p)"},
      {"right width under other names", renamed, 8, false, nullptr},
      {"fifth column not a list", no_list, 8, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    auto db = VectorDatabase::connect(folder.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->create_table("knowledge_base", c.schema));
    std::vector<Array> columns;
    // Makes a single row that fits whatever schema the case has: one vector of the declared width
    // for a list column, the string "x" for the others.
    for (const auto& f : c.schema.fields) {
      if (f.type.kind == TypeKind::fixed_size_list) columns.push_back(*Array::fixed_size_list(vec(1, f.type.list_size), f.type.list_size));
      else columns.push_back(Array::utf8({"x"}));
    }
    // This row tells the outcomes apart: a rebuilt table has lost it, a kept one still holds it.
    ASSERT_TRUE((*(*db)->open_table("knowledge_base")).add(*RecordBatch::make(c.schema, std::move(columns))));

    ASSERT_TRUE(store.init_project("p", folder.path().string()));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(store.create_table_if_not_exists("p", c.width));
    std::string out = ::testing::internal::GetCapturedStdout();
    auto table = conn("p")->open_table("knowledge_base");
    if (c.rebuilt) {
      EXPECT_EQ(*table->schema(), project_table_schema(static_cast<std::int32_t>(c.width)));
      EXPECT_EQ(count_rows(conn("p")), 0u);
      // A rebuild prints one line, so a case that broke several rules at once would still be
      // reported once.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
      EXPECT_THAT(out, ::testing::HasSubstr(std::string("[VectorStore] ⚠️ ") + c.warning));
    } else {
      EXPECT_EQ(*table->schema(), c.schema);
      EXPECT_EQ(out, "");
      // The vector column is called "e" in the renamed table, so it is searched under that name.
      // The table without a list column has nothing to search, and only its schema is compared.
      if (c.schema.fields[4].type.kind == TypeKind::fixed_size_list) EXPECT_EQ(test::all_rows(conn("p"), "knowledge_base", "e").num_rows(), 1u);
    }
    // Drops the store's connection before this round's folder goes away and the next round
    // registers "p" again.
    store.release_connection("p");
  }
}

// A vector file whose schema record gives the list a size that is no positive 32-bit integer (a
// damaged or made-up file from a package) is refused as damaged, not read with a cut or wrapped
// width.
TEST(VectorDatabaseTest, ASchemaWithAListSizeThatIsNoWidthIsDamaged) {
  // Each value would turn into a plausible width under careless conversion or is no width at all.
  // 4294967312 is 2^32 + 16, so cutting it to 32 bits would give exactly the original 16; 2.5
  // would be cut to 2, and the last one is a string instead of a number.
  for (std::string size : {"2.5", "1e20", "-4", "0", "4294967312", "\"16\""}) {
    SCOPED_TRACE(size);
    test::TempDir folder;
    {
      // The inner scope ends this connection before the file is edited directly.
      auto db = VectorDatabase::connect(folder.path());
      ASSERT_TRUE(db);
      ASSERT_TRUE((*db)->create_table("t", project_table_schema(16)));
    }
    {
      auto file = sqlite::Database::open(folder.path() / kVectorFileName);
      ASSERT_TRUE(file) << file.error();
      // Works on the stored text, so it needs the record to contain "list_size":16 with no space.
      // If that spelling changed, replace would alter nothing and the schema would be read without
      // an error.
      ASSERT_TRUE(file->exec("UPDATE vector_tables SET schema = replace(schema, '\"list_size\":16', '\"list_size\":" +
                             size + "')"));
    }
    auto db = VectorDatabase::connect(folder.path());
    ASSERT_TRUE(db);
    // Opening still succeeds; the damage is reported when the schema is read.
    auto table = (*db)->open_table("t");
    ASSERT_TRUE(table) << table.error();
    auto schema = table->schema();
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error(), "the schema record is damaged");
  }
}

// Appends that must be refused whole: the table keeps exactly the rows it had.
TEST_F(VectorStoreTest, RefusedAppendsWriteNothing) {
  open("p");
  ASSERT_TRUE(add(store, "p", rows("a", 0, 2, W), W));
  // The cases share these three rows by reference, so a case that needs other lengths changes a
  // copy.
  auto good = rows("b", 0, 3, W);
  struct Case {
    const char* name;
    std::function<Status()> call;
    const char* prefix;
  } cases[] = {
      {"three ids, two texts",
       [&] {
         std::vector<std::string> texts(good.texts.begin(), good.texts.begin() + 2);
         return store.add_documents("p", good.ids, texts, good.metadata, good.vectors, W);
       },
       "Failed to create RecordBatch: "},
      {"two vectors for three ids",
       [&] {
         std::vector<std::vector<float>> v(good.vectors.begin(), good.vectors.begin() + 2);
         return store.add_documents("p", good.ids, good.texts, good.metadata, v, W);
       },
       "Failed to create RecordBatch: "},
      {"width other than the table's", [&] { return add(store, "p", rows("c", 0, 3, 16), 16); },
       "Failed to create RecordBatch: "},
      {"a vector of another width", [&] {
         // The lengths become 8, 7 and 9, which add up to 24 just as three vectors of 8 do.
         // Checking the total alone would let this through and shift values from one row into the
         // next, so each vector has to be measured.
         auto r = good;
         r.vectors[1].pop_back();
         r.vectors[2].push_back(0);  // the total is still 3 * W
         return add(store, "p", r, W);
       },
       "Failed to create vector array: "},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.name << ": " << r.error();
    // Two is the count from before the loop, so a case that wrote even part of its rows would also
    // show in the cases after it.
    EXPECT_EQ(count_rows(conn("p")), 2u) << c.name;
  }
}

TEST_F(VectorStoreTest, SearchRanksByDistanceWithinTheProjectOnly) {
  // The quote in the id has to survive the project filter that the store builds for each search.
  open("o'neil");
  Rows ten = rows("n", 0, 10, W);
  ASSERT_TRUE(add(store, "o'neil", ten, W));
  // The same seed as row n3, so that row is at distance 0 and must come first.
  auto query = vec(3, W);
  auto three = store.vector_search(query, "o'neil", 3);
  ASSERT_TRUE(three) << three.error();
  ASSERT_EQ(three->size(), 3u);
  std::vector<float> expected;
  // The expected distances are worked out independently over all ten rows and sorted; the three
  // smallest must be the ones the search returns, in that order.
  for (const auto& v : ten.vectors) expected.push_back(test::squared_l2(query, v));
  std::sort(expected.begin(), expected.end());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*three)[i].distance, expected[i], 1e-5) << i;
  EXPECT_EQ((*three)[0].text, "text of n3");
  EXPECT_FLOAT_EQ((*three)[0].distance, 0.0f);

  open("two", W, "two");
  ASSERT_TRUE(add(store, "two", rows("t", 0, 2, W), W));
  // A limit above the number of rows returns what there is, and a limit of 0 returns nothing
  // without an error.
  EXPECT_EQ(store.vector_search(query, "two", 5)->size(), 2u);
  EXPECT_THAT(*store.vector_search(query, "two", 0), ::testing::IsEmpty());
  // Seed 1 is the vector of row t1.
  auto ids = store.vector_search_ids("two", vec(1, W), 5);
  ASSERT_TRUE(ids);
  EXPECT_EQ((*ids)[0].id, "t1");

  // A query of another width is refused by the database, with no prefix.
  auto wrong = store.vector_search(vec(1, W + 1), "two", 5);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "The query vector has 9 values, the column vector holds 8");
}

// The filter is applied before the limit: 3 matching rows among 1,000 give exactly those 3.
TEST_F(VectorStoreTest, FilterBeforeLimit) {
  open("mine");
  // No table is ensured for "other", since open has already made the one in this file and both
  // projects use it.
  ASSERT_TRUE(store.init_project("other", dir()));  // a second connection to the same file
  ASSERT_TRUE(add(store, "other", rows("x", 0, 997, W), W));
  ASSERT_TRUE(add(store, "mine", rows("m", 2000, 3, W), W));
  // Row x5 has exactly this vector but belongs to "other". If the 10 nearest rows were taken first
  // and filtered afterwards, "mine" could get fewer than its three rows.
  auto hits = store.vector_search(vec(5, W), "mine", 10);  // nearest to an "other" row
  ASSERT_TRUE(hits) << hits.error();
  std::vector<std::string> texts;
  for (const auto& h : *hits) texts.push_back(h.text);
  EXPECT_THAT(texts, ::testing::UnorderedElementsAre("text of m2000", "text of m2001", "text of m2002"));
  EXPECT_EQ(store.vector_search(vec(5, W), "other", 10)->size(), 10u);
}

TEST(VectorFilter, ParsesTheThreeFormsAndRefusesTheRest) {
  // The last three members count only when ok is true. A doubled quote becomes a single one in the
  // literal, so 'o''neil' is read as o'neil, while the backslashes of a LIKE pattern stay as
  // written, for the matching to interpret.
  struct Case {
    std::string text;
    bool ok;
    Filter::Kind kind;
    std::string column, literal;
  } cases[] = {
      {"true", true, Filter::Kind::all, "", ""},
      {"  TRUE ", true, Filter::Kind::all, "", ""},
      {"project_id = 'o''neil'", true, Filter::Kind::equals, "project_id", "o'neil"},
      {"project_id='a'", true, Filter::Kind::equals, "project_id", "a"},
      {"metadata LIKE '%\"source\":\"a\\\\_b\"%'", true, Filter::Kind::like, "metadata", "%\"source\":\"a\\\\_b\"%"},
      {"metadata like ''", true, Filter::Kind::like, "metadata", ""},
      {"project_id = 'a' OR 1=1", false, {}, "", ""},
      {"project_id = 'a'; DROP TABLE x", false, {}, "", ""},
      {"project_id = 'unterminated", false, {}, "", ""},
      {"project_id = a", false, {}, "", ""},
      {"truex", false, {}, "", ""},
      {"", false, {}, "", ""},
      {"1 = '1'", false, {}, "", ""},
      {"id LIKEx 'a'", false, {}, "", ""},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.text);
    ASSERT_EQ(bool(f), c.ok) << c.text;
    // A refused filter has no parts to compare, so only the start of its message is checked.
    if (!f) {
      EXPECT_TRUE(f.error().starts_with("Invalid filter: ")) << f.error();
      continue;
    }
    EXPECT_EQ(f->kind, c.kind) << c.text;
    EXPECT_EQ(f->column, c.column) << c.text;
    EXPECT_EQ(f->literal, c.literal) << c.text;
  }
}

// LIKE is matched literally except for its wildcards, case-sensitively, through the database.
TEST_F(VectorStoreTest, LikeDeletesMatchExactlyWhatThePatternSays) {
  // In a pattern, % stands for a run of characters and _ for exactly one; a backslash makes the
  // next character literal. Thus a_c removes all six ids of the form a, one character, c, while
  // a\_c removes only a_c. The star and the bracket are ordinary characters here.
  struct Case {
    std::string pattern;
    std::vector<std::string> deleted;  // of the ids below
  } cases[] = {
      {"a%", {"abc", "a_c", "a%c", "aXc", "a*c", "a[c"}},
      {"a_c", {"abc", "a_c", "a%c", "aXc", "a*c", "a[c"}},
      {"a\\_c", {"a_c"}},
      {"a\\%c", {"a%c"}},
      {"a*c", {"a*c"}},
      {"a[c", {"a[c"}},
      {"A%", {}},
      {"%c", {"abc", "a_c", "a%c", "aXc", "a*c", "a[c", "éc"}},
      {"_c", {"éc"}},
      {"x\\\\y", {"x\\y"}},
  };
  // In UTF-8 é takes two bytes, so the pattern _c removes "éc" only if the underscore counts
  // characters and not bytes.
  const std::vector<std::string> ids = {"abc", "a_c", "a%c", "aXc", "a*c", "a[c", "éc", "x\\y"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    test::TempDir folder;
    // Each round registers "p" again for a new folder, so it starts with an empty table.
    ASSERT_TRUE(store.init_project("p", folder.path().string()));
    ASSERT_TRUE(store.create_table_if_not_exists("p", W));
    Rows r;
    for (std::size_t i = 0; i < ids.size(); ++i) r.add(ids[i], vec(static_cast<int>(i), W));
    ASSERT_TRUE(add(store, "p", r, W));
    // filter_literal turns the pattern into the quoted form the parser demands; bare text after
    // the operator is refused.
    ASSERT_TRUE(store.delete_documents("p", "id LIKE " + filter_literal(c.pattern)));
    std::vector<std::string> left;
    auto all = test::all_rows(conn("p"));
    for (const auto& id : all.column("id")->text) left.push_back(id);
    std::vector<std::string> expected;
    for (const auto& id : ids)
      if (std::find(c.deleted.begin(), c.deleted.end(), id) == c.deleted.end()) expected.push_back(id);
    EXPECT_THAT(left, ::testing::UnorderedElementsAreArray(expected));
  }
}

TEST_F(VectorStoreTest, DeleteByProjectFilterWithAQuoteAndRefusedFilters) {
  open("o'brien");
  ASSERT_TRUE(add(store, "o'brien", rows("q", 0, 4, W), W));
  // A valid filter without matches is a success and leaves the rows alone.
  ASSERT_TRUE(store.delete_documents("o'brien", "project_id = 'nobody'"));  // matches nothing
  EXPECT_EQ(count_rows(conn("o'brien")), 4u);
  // project_filter must write the quote in the id so that the parser reads it back as one quote;
  // otherwise the filter would be refused or would match no row.
  ASSERT_TRUE(store.delete_documents("o'brien", project_filter("o'brien")));
  EXPECT_EQ(count_rows(conn("o'brien")), 0u);
  // The first has text after its closing quote. The other two have a valid form, but one names a
  // column the table lacks and the other a column that holds vectors, not text.
  for (const char* bad : {"id = 'a' OR 1=1", "nosuch = 'a'", "vector = 'a'"}) {
    auto r = store.delete_documents("o'brien", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Delete failed: Invalid filter: ")) << r.error();
  }
}

TEST_F(VectorStoreTest, TablesOfADroppedNameFailToOpenAndSearch) {
  open("p");
  // Opened before the drop. The handle keeps no schema of its own, so asking it afterwards reports
  // the missing table.
  auto table = conn("p")->open_table("knowledge_base");
  ASSERT_TRUE((*conn("p")).drop_table("knowledge_base"));
  EXPECT_EQ(table->schema().error(), "Table 'knowledge_base' was not found");
  // The store puts its own prefix before the database's message; the direct calls give the message
  // bare.
  EXPECT_EQ(store.vector_search(vec(0, W), "p", 3).error(), "Failed to open table: Table 'knowledge_base' was not found");
  EXPECT_EQ(conn("p")->drop_table("knowledge_base").error(), "Table 'knowledge_base' was not found");
  ASSERT_TRUE(conn("p")->create_table("t", project_table_schema(W)));
  EXPECT_EQ(conn("p")->create_table("t", project_table_schema(W)).error(), "Table 't' already exists");
}

// Calls for one project take turns: with two widths racing, every call succeeds and the table
// ends with one of the widths, whole.
TEST_F(VectorStoreTest, EnsuringOneProjectFromManyThreadsIsSerialised) {
  ASSERT_TRUE(store.init_project("p", dir()));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // The thread number is captured by value, because the loop goes on changing t while the threads
  // run.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // In any round, neighbouring threads ask for opposite widths, and each thread switches width
      // from call to call: thread 0 starts with 16, thread 1 with 8. The 80 calls therefore keep
      // forcing rebuilds of the same table.
      for (int i = 0; i < 10; ++i)
        if (!store.create_table_if_not_exists("p", (t + i) % 2 ? 8 : 16)) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_THAT(*conn("p")->table_names(), ::testing::ElementsAre("knowledge_base"));
  // Which width wins depends on the order of the threads, so either is accepted, but nothing else
  // is.
  auto width = conn("p")->open_table("knowledge_base")->schema()->fields[4].type.list_size;
  EXPECT_TRUE(width == 8 || width == 16) << width;
}

}  // namespace
}  // namespace orbitane::kb
