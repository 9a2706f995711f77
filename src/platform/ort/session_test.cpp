/*
 * Runs small generated models through Session and compares the results with the arrays that were
 * generated alongside them. Model has a Python script produce the model, Open loads it, and
 * Elements copies an output tensor into a vector for comparison. The tests cover outputs allocated
 * by the runtime and by the caller, the description and metadata of a model, error messages, and
 * the tensor checks of Value. The option tests judge by side effects: the nodes in a saved graph
 * and the threads in the process. Expected shapes, names and numbers must be kept in step with
 * what models.py produces.
 */
#include "platform/ort/session.h"

#include <dirent.h>

#include <cmath>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/ort/testing/make_model.h"
#include "platform/ort/testing/test_env.h"

namespace tavik::ort {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::EnvForTesting;
using testing::GeneratedModel;
using testing::MakeModel;

GeneratedModel Model(const std::string& kind) {
  Result<GeneratedModel> m = MakeModel("models.py", {kind});
  if (!m) {
    ADD_FAILURE() << m.error().message();
    return {};
  }
  return *m;
}

// Aborts the whole test program on failure, since a Session can only come from a successful open
// and there is no empty one to return.
Session Open(const std::string& path, const SessionOptions* options = nullptr) {
  Result<Session> s = Session::Open(EnvForTesting(), path, options);
  if (!s) {
    ADD_FAILURE() << s.error().message();
    std::abort();
  }
  return std::move(*s);
}

// Copies the tensor's data out, so the vector outlives the Value. T has to match the element type
// the tensor holds; if not, the failure is recorded and the vector is empty.
template <typename T>
std::vector<T> Elements(const Value& v) {
  Result<std::span<const T>> data = v.Data<T>();
  if (!data) {
    ADD_FAILURE() << data.error().message();
    return {};
  }
  return std::vector<T>(data->begin(), data->end());
}

// MatMul sums in its own order, so it agrees with numpy to rounding only.
void ExpectNear(const std::vector<float>& got, const std::vector<float>& want) {
  // Leaves only this helper, not the calling test, and keeps the loop from reading past the end of
  // want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The tolerance is relative above 1 and absolute below: a wanted 20 allows 2e-4, a wanted 0.1
    // allows 1e-5.
    EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
  }
}

TEST(SessionTest, AddMatMulGivesNumpysAnswer) {
  GeneratedModel m = Model("add_matmul");
  Session s = Open(m.path);
  std::vector<float> a = m.arrays.at("a").As<float>();
  std::vector<float> b = m.arrays.at("b").As<float>();
  const Env& env = EnvForTesting();
  // One input wraps the test's own buffer, which must outlive the run, and the other is a copy, so
  // one run covers both kinds of tensor.
  Result<Value> va = Value::Wrap(env.cpu(), std::span(a), {16, 3});
  Result<Value> vb = Value::Copy(env, std::span<const float>(b), {16, 3});
  ASSERT_TRUE(va.has_value() && vb.has_value());

  Result<std::vector<Value>> out = s.Run({{"a", *va}, {"b", *vb}}, {"y", "sum"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  Result<TensorInfo> info = (*out)[0].Info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->element_type, ElementType::kFloat);
  EXPECT_THAT(info->shape, ElementsAre(16, 4));
  ExpectNear(Elements<float>((*out)[0]), m.arrays.at("y").As<float>());
  EXPECT_EQ(Elements<float>((*out)[1]), m.arrays.at("sum").As<float>());  // one rounding each
}

TEST(SessionTest, DescribesInputsAndOutputsAsDeclared) {
  Session s = Open(Model("mixed").path);
  struct Want {
    std::string name;
    ElementType type;
    std::vector<int64_t> shape;
    std::vector<std::string> symbolic;
  };
  // A dimension of -1 is one the model leaves open. symbolic has an entry for each position, so
  // {1, -1} for ids is a fixed 1 followed by an open dimension named T.
  const Want inputs[] = {
      {"ids", ElementType::kInt64, {1, -1}, {"", "T"}},
      {"lang", ElementType::kInt32, {1}, {""}},
      {"mask", ElementType::kBool, {1, -1}, {"", "T"}},
      {"words", ElementType::kString, {-1}, {"W"}},
  };
  const Want outputs[] = {
      {"scaled", ElementType::kInt64, {1, -1}, {"", "T"}},
      {"kept", ElementType::kInt64, {1, -1}, {"", "T"}},
      {"big", ElementType::kBool, {1, -1}, {"", "T"}},
      {"next_lang", ElementType::kInt32, {1}, {""}},
      {"words_out", ElementType::kString, {-1}, {""}},
  };
  auto check = [](const std::vector<ValueInfo>& got, std::span<const Want> want) {
    // An ASSERT returns from this lambda only, so after a wrong count of inputs the outputs are
    // still checked.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_EQ(got[i].name, want[i].name);
      EXPECT_EQ(got[i].type, OnnxType::kTensor);
      EXPECT_EQ(got[i].tensor.element_type, want[i].type);
      EXPECT_EQ(got[i].tensor.shape, want[i].shape);
      EXPECT_EQ(got[i].tensor.symbolic, want[i].symbolic);
    }
  };
  check(s.inputs(), inputs);
  check(s.outputs(), outputs);
  ASSERT_NE(s.FindInput("mask"), nullptr);
  EXPECT_EQ(s.FindInput("mask")->tensor.element_type, ElementType::kBool);
  EXPECT_EQ(s.FindOutput("mask"), nullptr);
}

TEST(SessionTest, IntegerBoolAndStringTensorsRoundTrip) {
  GeneratedModel m = Model("mixed");
  Session s = Open(m.path);
  const Env& env = EnvForTesting();
  std::vector<int64_t> ids = m.arrays.at("ids").As<int64_t>();
  std::vector<int32_t> lang = m.arrays.at("lang").As<int32_t>();
  std::vector<bool> mask_bits = m.arrays.at("mask").As<bool>();
  std::vector<uint8_t> mask_bytes(mask_bits.begin(), mask_bits.end());
  std::vector<std::string> words = m.arrays.at("words").As<std::string>();
  const auto n = static_cast<int64_t>(ids.size());

  Result<Value> v_ids = Value::Wrap(env.cpu(), std::span(ids), {1, n});
  Result<Value> v_lang = Value::Copy(env, std::span<const int32_t>(lang), {1});
  // vector<bool> packs its elements into bits and has no bool array to wrap, so the tensor is
  // allocated here and filled through Data.
  Result<Value> v_mask = Value::Allocate(env, ElementType::kBool, {1, n});
  Result<Value> v_words =
      Value::FromStrings(env, words, {static_cast<int64_t>(words.size())});
  ASSERT_TRUE(v_ids && v_lang && v_mask && v_words);
  Result<std::span<bool>> mask = v_mask->Data<bool>();
  ASSERT_TRUE(mask.has_value());
  std::copy(mask_bits.begin(), mask_bits.end(), mask->begin());

  Result<std::vector<Value>> out =
      s.Run({{"ids", *v_ids}, {"lang", *v_lang}, {"mask", *v_mask}, {"words", *v_words}},
            {"scaled", "kept", "big", "next_lang", "words_out"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(Elements<int64_t>((*out)[0]), m.arrays.at("scaled").As<int64_t>());
  EXPECT_EQ(Elements<int64_t>((*out)[1]), m.arrays.at("kept").As<int64_t>());
  std::vector<bool> want_big = m.arrays.at("big").As<bool>();
  EXPECT_THAT(Elements<bool>((*out)[2]), ElementsAreArray(want_big));
  EXPECT_EQ(Elements<int32_t>((*out)[3]), m.arrays.at("next_lang").As<int32_t>());
  Result<std::vector<std::string>> strings = (*out)[4].ReadStrings();
  ASSERT_TRUE(strings.has_value()) << strings.error().message();
  EXPECT_EQ(*strings, m.arrays.at("words_out").As<std::string>());
}

TEST(SessionTest, ReadsTheModelsMetadata) {
  Session s = Open(Model("metadata").path);
  Result<ModelMetadata> meta = s.Metadata();
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->producer_name, "tavik-tests");
  EXPECT_EQ(meta->graph_name, "meta_graph");
  EXPECT_EQ(meta->domain, "org.tavik");
  EXPECT_EQ(meta->description, "模型说明 with text");
  EXPECT_EQ(meta->version, 7);
  // std::map is ordered by key, so the order in which the runtime lists the entries does not
  // matter.
  const std::map<std::string, std::string> want = {
      {"vocab_size", "25055"}, {"lfr_window_size", "7"}, {"语言", "中文"}, {"empty", ""}};
  EXPECT_EQ(meta->custom, want);

  // A model without custom entries: Metadata must succeed with an empty map rather than fail.
  Result<ModelMetadata> none = Open(Model("fold").path).Metadata();
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->custom.empty());
}

TEST(SessionTest, OpensFromBytesTheSameModel) {
  GeneratedModel m = Model("add_matmul");
  Result<std::string> bytes = ReadFile(m.path);
  ASSERT_TRUE(bytes.has_value());
  Result<Session> s = Session::FromBytes(EnvForTesting(), *bytes);
  bytes->assign(bytes->size(), '\0');  // the session must not need the buffer any more
  ASSERT_TRUE(s.has_value()) << s.error().message();

  std::vector<float> a = m.arrays.at("a").As<float>();
  std::vector<float> b = m.arrays.at("b").As<float>();
  Result<Value> va = Value::Wrap(EnvForTesting().cpu(), std::span(a), {16, 3});
  Result<Value> vb = Value::Wrap(EnvForTesting().cpu(), std::span(b), {16, 3});
  ASSERT_TRUE(va && vb);
  // This run comes after the buffer was overwritten, so weights still read from it would spoil the
  // answer.
  Result<std::vector<Value>> out = s->Run({{"a", *va}, {"b", *vb}}, {"y"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ExpectNear(Elements<float>((*out)[0]), m.arrays.at("y").As<float>());
}

TEST(SessionTest, RunIntoWritesPreallocatedOutputsInPlace) {
  GeneratedModel m = Model("add_matmul");
  Session s = Open(m.path);
  const Env& env = EnvForTesting();
  std::vector<float> a = m.arrays.at("a").As<float>();
  std::vector<float> b = m.arrays.at("b").As<float>();
  // Filled with -1 so that elements a run leaves unwritten show up in the comparison.
  std::vector<float> y(16 * 4, -1.0f);
  Result<Value> va = Value::Wrap(env.cpu(), std::span(a), {16, 3});
  Result<Value> vb = Value::Wrap(env.cpu(), std::span(b), {16, 3});
  Result<Value> vy = Value::Wrap(env.cpu(), std::span(y), {16, 4});
  ASSERT_TRUE(va && vb && vy);
  Value sum;  // empty: the runtime allocates it

  // In round 0 sum is empty and RunInto adopts the runtime's tensor; in round 1 it already holds
  // that tensor, which is passed in and written in place like y.
  for (int round = 0; round < 2; ++round) {  // the bound buffers serve repeated runs
    SCOPED_TRACE(round);
    Result<void> r = s.RunInto({{"a", *va}, {"b", *vb}}, {{"y", *vy}, {"sum", sum}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ExpectNear(y, m.arrays.at("y").As<float>());
    ASSERT_FALSE(sum.empty());
    EXPECT_EQ(Elements<float>(sum), m.arrays.at("sum").As<float>());
    std::fill(y.begin(), y.end(), -1.0f);
    a.swap(b);  // same sum, new bytes in the bound input buffers
  }
}

TEST(SessionTest, ReportsTheRuntimesFailures) {
  GeneratedModel m = Model("add_matmul");
  const Env& env = EnvForTesting();
  std::vector<float> a(6, 1.0f);
  Result<Value> va = Value::Wrap(env.cpu(), std::span(a), {2, 3});
  // Six floats of 4 bytes make 24, but the first 5 elements give only 20. Wrap is expected to
  // refuse, so only va is asserted below.
  Result<Value> short_buffer = Value::Wrap(env.cpu(), std::span(a).first(5), {2, 3});
  ASSERT_TRUE(va.has_value());
  Session s = Open(m.path);

  struct Case {
    std::string name;
    Result<void> got;
    std::string want_in_message;
  };
  // Both lambdas drop the payload and keep only success or error, so that runs and opens fit one
  // table.
  auto run = [&](std::initializer_list<Input> in, std::initializer_list<NameRef> out) {
    Result<std::vector<Value>> r = s.Run(in, out);
    return r ? Result<void>() : Result<void>(Fail(r.error()));
  };
  auto open = [&](const std::string& path) {
    Result<Session> r = Session::Open(env, path);
    return r ? Result<void>() : Result<void>(Fail(r.error()));
  };
  const Case cases[] = {
      {"missing model", open(std::string(TAVIK_BINARY_DIR) + "/no-such-model.onnx"),
       "no-such-model.onnx"},
      {"not a model", open(testing::LibraryPathForTesting()), "Protobuf parsing failed"},
      {"unknown input", run({{"a", *va}, {"c", *va}}, {"y"}), "Invalid input name: c"},
      {"missing input", run({{"a", *va}}, {"y"}), "Missing Input: b"},
      {"unknown output", run({{"a", *va}, {"b", *va}}, {"z"}), "Invalid output name: z"},
      {"short buffer",
       short_buffer ? Result<void>() : Result<void>(Fail(short_buffer.error())),
       "expected 24, got 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_NE(c.got.error().message().find(c.want_in_message), std::string::npos)
        << c.got.error().message();
  }
}

TEST(ValueTest, RefusesTheWrongElementTypeOrCount) {
  const Env& env = EnvForTesting();
  Result<Value> v = Value::Allocate(env, ElementType::kInt64, {2, 2});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Elements<int64_t>(*v), std::vector<int64_t>(4, 0));  // zero-filled

  // as_const picks the read-only overload of Data; on a non-const Value the span would be
  // writable.
  Result<std::span<const float>> as_float = std::as_const(*v).Data<float>();
  ASSERT_FALSE(as_float.has_value());
  EXPECT_EQ(as_float.error().message(), "onnxruntime: the tensor holds int64, not float");
  EXPECT_FALSE(v->ReadStrings().has_value());

  const int64_t three[] = {1, 2, 3};
  Result<Value> copy = Value::Copy(env, std::span<const int64_t>(three), {2, 2});
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().message(), "tensor of shape [2 2] needs 4 elements, 3 given");

  EXPECT_FALSE(Value().Info().has_value());
}

// Returns -1 when the script fails, and atoi gives 0 for output that does not start with a number;
// neither equals a wanted count.
int CountNodes(const std::string& model) {
  Result<std::string> out = testing::RunPython("count_nodes.py", {model});
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return -1;
  }
  return std::atoi(out->c_str());
}

TEST(SessionOptionsTest, OptimisationLevelDecidesConstantFolding) {
  GeneratedModel m = Model("fold");
  struct Case {
    GraphOptimizationLevel level;
    int want_nodes;
  };
  // Without optimisation both nodes stay; from kBasic on the constant one is computed when the
  // session is created, which leaves 1.
  const Case cases[] = {
      {GraphOptimizationLevel::kDisableAll, 2},
      {GraphOptimizationLevel::kBasic, 1},
      {GraphOptimizationLevel::kAll, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    Result<SessionOptions> options = SessionOptions::Create(EnvForTesting());
    ASSERT_TRUE(options.has_value());
    std::string saved = std::string(TAVIK_BINARY_DIR) + "/ort-test-fold-" +
                        std::to_string(static_cast<int>(c.level)) + ".onnx";
    ASSERT_TRUE(options->SetGraphOptimizationLevel(c.level).has_value());
    ASSERT_TRUE(options->SetOptimizedModelFilePath(saved).has_value());
    Session s = Open(m.path, &*options);
    // The file is written while the session opens, so the count has to come after.
    EXPECT_EQ(CountNodes(saved), c.want_nodes);
  }
}

// Counts the process's threads: Linux lists each as a directory in /proc/self/task. The entries
// that start with a dot are the directory itself and its parent, not threads. Gives -1 if the
// directory cannot be opened.
int ThreadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

TEST(SessionOptionsTest, IntraOpThreadsMakeThePool) {
  GeneratedModel m = Model("add_matmul");
  Session warm_up = Open(m.path);  // whatever the runtime starts once per process
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Result<SessionOptions> options = SessionOptions::Create(EnvForTesting());
    ASSERT_TRUE(options.has_value());
    ASSERT_TRUE(options->SetIntraOpThreads(threads).has_value());
    ASSERT_TRUE(options->SetInterOpThreads(1).has_value());
    // Taken after the warm-up and just before opening, so the difference is what this session
    // starts: 0 threads for a setting of 1, 3 for a setting of 4. s must still be alive at the
    // second count.
    int before = ThreadCount();
    Session s = Open(m.path, &*options);
    // The calling thread is one of the n.
    EXPECT_EQ(ThreadCount() - before, threads - 1);
  }
}

}  // namespace
}  // namespace tavik::ort
