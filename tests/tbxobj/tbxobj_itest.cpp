// The object tool run as a shell would run it, against the object root of a
// node served in this process over IIOP on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "acecorbatask.h"
#include "objectstore.h"
#include "support/nodes.h"
#include "support/servednode.h"
#include "support/testutil.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

const std::string kGeneric = "TBXUserGenericDirectoryObject";

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

class TbxObj : public ServedNodeFixture {
 protected:

  std::string server() const { return "127.0.0.1:" + std::to_string(task->port()); }

  // Runs the tool with the arguments exactly as given (each quoted for the
  // shell), feeding `input` to its standard input.
  ToolRun tool(const std::vector<std::string>& args, const std::string& input = "") {
    const std::string errFile = setup.file("stderr.txt");
    std::string command = shellQuote(TBX_TBXOBJ_PATH);
    for (const auto& a : args) command += " " + shellQuote(a);
    const CommandResult r = runCommand(command + " 2>" + shellQuote(errFile), input);
    const auto err = readFile(errFile);
    return {r.status, r.out, std::string(err.begin(), err.end())};
  }
  ToolRun storeData(const std::string& data, const std::string& version, const std::string& name) {
    return tool({"-s", server(), "store", kGeneric, version, name}, data);
  }
  // The id that a successful store printed.
  static std::string publishedId(const ToolRun& r) {
    const std::string prefix = "Published OK - ";
    EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out << r.err;
    return r.out.substr(prefix.size(), 40);
  }

};

TEST_F(TbxObj, StoreThenGetGivesBackTheSameBytes) {
  const std::string data("line one\n\0\xff\x01 binary tail", 23);
  const ToolRun stored = storeData(data, "007", "round trip");
  ASSERT_EQ(stored.status, 0) << stored.err;
  const std::string id = publishedId(stored);
  // The version as the user gave it, in plain decimal.
  EXPECT_EQ(stored.out, "Published OK - " + id + " at version 7\n");
  EXPECT_EQ(stored.err, "");

  // Printed: every property, value bytes unchanged.
  const ToolRun got = tool({"-s", server(), "get", kGeneric + "/" + id});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out.find("binary: " + data + "\nname: round trip\n"), 0u) << got.out;

  // Written: only the "binary" bytes, and lower-case digits name the same object.
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string out = setup.file("fetched.bin");
  const ToolRun written = tool({"-s", server(), "-o", out, "get", kGeneric + "/" + lower, "1"});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "");
  const auto bytes = readFile(out);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);

  // From a file with -i: same content, same object, refused as already there.
  const std::string in = setup.file("input.bin");
  writeFile(in, std::vector<uint8_t>(data.begin(), data.end()));
  const ToolRun again = tool({"-s", server(), "-i", in, "store", kGeneric, "7", "round trip"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(publishedId(again), id);
}

TEST_F(TbxObj, ArgumentsReachTheNodeAsGiven) {
  const ToolRun stored = storeData("payload", "1", "two words $HOME");
  ASSERT_EQ(stored.status, 0) << stored.err;
  const ToolRun got = tool({"-s", server(), "get", kGeneric + "/" + publishedId(stored)});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("\nname: two words $HOME\n"), std::string::npos) << got.out;
}

TEST_F(TbxObj, BadObjectSpecsAreRefusedWithoutARequest) {
  const std::string good(40, 'A');
  const std::vector<std::string> specs = {
      "/" + good,                                      // no class name
      kGeneric + "/" + good.substr(1),                 // 39 digits
      kGeneric + "/" + good + "A",                     // 41 digits
      kGeneric + "/zz" + good.substr(2),               // first pair not hexadecimal
      kGeneric + "/" + good.substr(0, 20) + "0g" + good.substr(22),  // a later pair
      kGeneric + "/" + good.substr(0, 38) + " 1",     // a blank inside
  };
  for (const auto& spec : specs) {
    const ToolRun r = tool({"-s", server(), "get", spec});
    EXPECT_EQ(r.status, 10) << spec;
    EXPECT_EQ(r.out + r.err, "") << spec;
  }
  // Missing command arguments: nothing printed either.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-s", server(), "get"}, {"-s", server(), "store", kGeneric, "1"}}) {
    const ToolRun r = tool(args);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out + r.err, "");
  }
}

TEST_F(TbxObj, FailedGetsAndRefusedStoresGiveTheirCodes) {
  const std::string out = setup.file("kept.bin");
  writeFile(out, {'o', 'l', 'd'});
  const ToolRun missing = tool({"-s", server(), "-t", "0", "-o", out, "get", kGeneric + "/" + std::string(40, '1')});
  EXPECT_EQ(missing.status, 244);
  EXPECT_EQ(missing.err, "not found.\n");
  EXPECT_EQ(readFile(out), (std::vector<uint8_t>{'o', 'l', 'd'}));  // neither created nor truncated

  const std::string id = publishedId(storeData("content", "1", "n"));
  const ToolRun other = tool({"-s", server(), "-o", out, "get", "TBXTorrentDirectoryObject/" + id});
  EXPECT_EQ(other.status, 245);
  EXPECT_EQ(other.err, "object found, but classname does not match.\n");
  EXPECT_EQ(readFile(out), (std::vector<uint8_t>{'o', 'l', 'd'}));

  // A generic object needs content: an empty one is refused by the node.
  const uint32_t before = store().getNbrObjects();
  const ToolRun refused = storeData("", "1", "empty");
  EXPECT_EQ(refused.status, 88);
  EXPECT_EQ(refused.err, "Unable to publish, object already exists at same version ?\n");
  EXPECT_EQ(store().getNbrObjects(), before);
}

TEST_F(TbxObj, FilesThatCannotBeOpenedAreReportedAndPublishNothing) {
  const uint32_t before = store().getNbrObjects();
  const std::string absent = setup.file("no-such-dir/input.bin");
  const ToolRun in = tool({"-s", server(), "-i", absent, "store", kGeneric, "1", "n"});
  EXPECT_EQ(in.status, 232);
  EXPECT_EQ(in.err, "FATAL exception: Cannot open the input file \"" + absent + "\".\n");
  EXPECT_EQ(in.out, "");
  EXPECT_EQ(store().getNbrObjects(), before);

  const std::string id = publishedId(storeData("content", "1", "n"));
  const std::string unwritable = setup.file("no-such-dir/out.bin");
  const ToolRun out = tool({"-s", server(), "-o", unwritable, "get", kGeneric + "/" + id});
  EXPECT_EQ(out.status, 232);
  EXPECT_EQ(out.err, "FATAL exception: Cannot open the output file \"" + unwritable + "\".\n");
}

TEST_F(TbxObj, UsageNoCommandAndNoServer) {
  // No argument at all: nothing printed.
  const ToolRun none = tool({});
  EXPECT_EQ(none.status, 10);
  EXPECT_EQ(none.out + none.err, "");

  struct Case {
    std::vector<std::string> args;
    std::string location, timeout;
  };
  const std::vector<Case> usages = {
      {{"-h"}, "127.0.0.1:2525", "15"},
      {{"-?"}, "127.0.0.1:2525", "15"},
      {{"-s", "10.0.0.1:99", "-t", "7", "-h"}, "10.0.0.1:99", "7"},
      {{"-x", "get"}, "127.0.0.1:2525", "15"},
      {{"-t", "3", "-s"}, "127.0.0.1:2525", "3"},  // -s without its value
  };
  for (const auto& c : usages) {
    const ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(std::string(TBX_TBXOBJ_PATH) + " [options] [get | store] [args]\n\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\t[-s server location as host:port], default is " + c.location + "\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("\t[-t timeout] timeout for GET operations in second, default is " + c.timeout + "\n"),
              std::string::npos);
    EXPECT_EQ(r.err.substr(r.err.size() - 3), "\n\n\n");
  }

  // Options after the command word belong to the command: -o is read as the
  // minimum version and the file stays unwritten.
  const std::string id = publishedId(storeData("data", "1", "n"));
  const std::string out = setup.file("ignored.bin");
  const ToolRun late = tool({"-s", server(), "get", kGeneric + "/" + id, "-o", out});
  EXPECT_EQ(late.status, 0) << late.err;
  EXPECT_EQ(late.out.find("binary: data\n"), 0u);
  EXPECT_FALSE(std::filesystem::exists(out));

  const ToolRun nothing = tool({"-s", server()});
  EXPECT_EQ(nothing.status, 10);
  EXPECT_EQ(nothing.err, "Nothing to do.\n");

  // Nobody listens on port 1 of the loopback address.
  const ToolRun noServer = tool({"-s", "127.0.0.1:1", "get", kGeneric + "/" + id});
  EXPECT_EQ(noServer.status, 232);
  EXPECT_EQ(noServer.err.rfind("FATAL exception: \n", 0), 0u) << noServer.err;
  EXPECT_NE(noServer.err.find("TRANSIENT"), std::string::npos) << noServer.err;
  EXPECT_NE(noServer.err.find("\nServer location: 127.0.0.1:1\n"), std::string::npos) << noServer.err;
}

}  // namespace
