// tbxobj: stores a directory object of a running node and fetches one back,
// through the node's client interface ("EasyObjects" over IIOP). One command
// per run; the result code tells the shell what happened.
#include <ace/Get_Opt.h>
#include <omniORB4/CORBA.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "KorvantelEasy.h"
#include "corbaerror.h"

namespace {

// Values main returns to the shell; kBadArguments also covers a get or store with missing or
// unreadable arguments, and kFatal any exception.
enum ResultCode : int {
  kOk = 0,
  kBadArguments = 10,
  kNotFound = 500,
  kClassMismatch = 501,
  kPublishRefused = 600,
  kFatal = 1000,
};

// Defaults used unless -s, -t, -o or -i change them; getTimeout is passed to retrieve unchanged.
struct Settings {
  std::string serverLocation = "127.0.0.1:2525";
  CORBA::Long getTimeout = 15;
  std::string outputFileName;
  std::string inputFileName;
};

// Positional arguments exactly as the shell passed them: no joining, no
// variable substitution, so an object name with blanks or a dollar sign
// reaches the node unchanged.
using Args = std::vector<std::string>;

// A null result tells the caller an optional or required argument is absent.
const std::string* argAt(const Args& args, size_t index) {
  return index < args.size() ? &args[index] : nullptr;
}

// No end check: "7x" gives 7 and text that is no number gives 0.
CORBA::Long decimal(const std::string& text) {
  return static_cast<CORBA::Long>(std::strtol(text.c_str(), nullptr, 10));
}

// Flushes after each line, so messages are out before the process exits.
void endLine(std::ostream& out) { out << '\n' << std::flush; }

// Never returns: it exits with kBadArguments, so parseOptions' default case ends the run.
[[noreturn]] void usage(const char* program, const Settings& settings) {
  std::cerr << program << " [options] [get | store] [args]\n\n"
            << "[options] are (all optionals):\n"
            << "\t[-s server location as host:port], default is " << settings.serverLocation << "\n"
            << "\t[-t timeout] timeout for GET operations in second, default is " << settings.getTimeout << "\n"
            << "\t[-o output file name] Store \"binary\" property to this file (for GET operations), all other "
               "properties are ignored\n"
            << "\t[-i input file name] Read input data from this file (for STORE operations). Default is stdin\n\n"
            << "[args] for \"get\":\n"
            << "\tclassname/OBJID [minimum_version_to_get]\n\n"
            << "[args] for \"store\":\n"
            << "\tclassname version_number object_name\n\n"
            << "EXAMPLES:\n\n"
            << "\tRetrieves a TorrentFileDirectoryObject to test.torrent:\n"
            << "\t\ttbxobj -s 127.0.0.1:2527 -o test.torrent get "
               "TBXTorrentDirectoryObject/B02E6DAE0A4A935B4EC3091F818E51093DC39A8A\n\n"
            << "\tStores a TBXUserGenericDirectoryObject reading content from test.txt:\n"
            << "\t\ttbxobj -s 127.0.0.1:2527 -i test.txt store TBXUserGenericDirectoryObject 1 test\n\n";
  endLine(std::cerr);
  std::exit(kBadArguments);
}

// Options end at the first argument that is not one, so anything after the
// command word belongs to the command (or to the ORB). Returns that index.
size_t parseOptions(int argc, char** argv, Settings& settings) {
  // Scanning starts at argv[1]; REQUIRE_ORDER stops at the first non-option, so "-s" after "get"
  // stays with the command.
  ACE_Get_Opt options(argc, argv, "s:t:o:i:?h", 1, 0, ACE_Get_Opt::REQUIRE_ORDER);
  for (int c; (c = options()) != EOF;) {
    switch (c) {
      case 's': settings.serverLocation = options.opt_arg(); break;
      case 't': settings.getTimeout = decimal(options.opt_arg()); break;
      case 'o': settings.outputFileName = options.opt_arg(); break;
      case 'i': settings.inputFileName = options.opt_arg(); break;
      // -?, -h and any unknown option all show the usage.
      default: usage(argv[0], settings);
    }
  }
  // Index of the first non-option; it indexes args too, since args copies argv. "tbxobj -s h:1 get
  // X" gives 3.
  return static_cast<size_t>(options.opt_ind());
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 40 hexadecimal digits, two per byte in stored order; anything else is
// refused rather than guessed at.
bool parseObjectId(const std::string& text, KorvantelEasy::TBXOBJID id) {
  // Exactly 40 characters, two per byte; e.g. "B0" becomes 11*16+0 = 176.
  if (text.size() != 2 * 20) return false;
  for (size_t i = 0; i < 20; ++i) {
    const int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    id[i] = static_cast<CORBA::Octet>(high * 16 + low);
  }
  return true;
}

// Raw bytes with no escaping, so a value may hold NUL or line breaks.
void writeBytes(std::ostream& out, const KorvantelEasy::EasyObjects::key& bytes) {
  out.write(reinterpret_cast<const char*>(bytes.get_buffer()), static_cast<std::streamsize>(bytes.length()));
}

int getObject(KorvantelEasy::EasyObjects_ptr objects, const Settings& settings, const Args& args, size_t index) {
  const std::string* spec = argAt(args, index);
  if (!spec) return kBadArguments;
  const std::string* minText = argAt(args, index + 1);
  const CORBA::Long minVersion = minText ? decimal(*minText) : 0;

  // Without a slash the whole spec is both class name and id text, so the class check then
  // compares against the 40 hex digits; a leading slash is refused.
  const size_t slash = spec->find('/');
  if (slash == 0) return kBadArguments;
  const std::string className = slash == std::string::npos ? *spec : spec->substr(0, slash);
  const std::string idText = slash == std::string::npos ? *spec : spec->substr(slash + 1);
  KorvantelEasy::TBXOBJID id;
  if (!parseObjectId(idText, id)) return kBadArguments;

  KorvantelEasy::EasyObjects::propsArray_var props;
  CORBA::Long version = 0;
  CORBA::String_var foundClass;
  // False from retrieve (nothing at or above minVersion within the timeout) maps to kNotFound.
  if (!objects->retrieve(id, minVersion, props.out(), version, foundClass.out(), settings.getTimeout)) {
    std::cerr << "not found.";
    endLine(std::cerr);
    return kNotFound;
  }
  // The class must match exactly, or nothing is printed or written.
  if (className != foundClass.in()) {
    std::cerr << "object found, but classname does not match.";
    endLine(std::cerr);
    return kClassMismatch;
  }

  // Without -o every property goes to standard output as one "name: bytes" line.
  if (settings.outputFileName.empty()) {
    for (CORBA::ULong i = 0; i < props->length(); ++i) {
      std::cout << props[i].name.in() << ": ";
      writeBytes(std::cout, props[i].value);
      endLine(std::cout);
    }
    return kOk;
  }
  // Opened only now, so a failed get leaves an existing file as it was.
  std::ofstream out(settings.outputFileName, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot open the output file \"" + settings.outputFileName + "\".");
  // Only properties named "binary" are written; an object without one leaves the file truncated to
  // empty.
  for (CORBA::ULong i = 0; i < props->length(); ++i) {
    if (std::string(props[i].name.in()) == "binary") writeBytes(out, props[i].value);
  }
  // Closed before the check, so a failure while flushing is reported too.
  out.close();
  if (!out) throw std::runtime_error("Cannot write the output file \"" + settings.outputFileName + "\".");
  return kOk;
}

// Without -i, standard input is read in 64 KiB chunks to EOF; a read error throws, which main
// turns into kFatal.
std::string readInputData(const std::string& inputFileName) {
  if (inputFileName.empty()) {
    std::string data;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) data.append(buffer, n);
    if (std::ferror(stdin)) throw std::runtime_error("Cannot read the standard input.");
    return data;
  }
  std::ifstream in(inputFileName, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open the input file \"" + inputFileName + "\".");
  // Reads the whole file byte for byte, binary mode leaving line ends as they are.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Cannot read the input file \"" + inputFileName + "\".");
  return data;
}

// Reserves the size, then sets the length so each byte can be assigned as an octet.
KorvantelEasy::EasyObjects::key toKey(const std::string& bytes) {
  KorvantelEasy::EasyObjects::key key(static_cast<CORBA::ULong>(bytes.size()));
  key.length(static_cast<CORBA::ULong>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) key[static_cast<CORBA::ULong>(i)] = static_cast<CORBA::Octet>(bytes[i]);
  return key;
}

int storeObject(KorvantelEasy::EasyObjects_ptr objects, const Settings& settings, const Args& args, size_t index) {
  const std::string* className = argAt(args, index);
  const std::string* versionText = argAt(args, index + 1);
  const std::string* objectName = argAt(args, index + 2);
  // Any of the three missing gives kBadArguments before input is read.
  if (!className || !versionText || !objectName) return kBadArguments;
  const CORBA::Long version = decimal(*versionText);

  // Read before anything is sent: input that cannot be read publishes nothing.
  const std::string data = readInputData(settings.inputFileName);
  // Always two properties: the content under "binary" and the object name under "name".
  KorvantelEasy::EasyObjects::propsArray props(2);
  props.length(2);
  props[0].name = CORBA::string_dup("binary");
  props[0].value = toKey(data);
  props[1].name = CORBA::string_dup("name");
  props[1].value = toKey(*objectName);

  KorvantelEasy::TBXOBJID_var id = objects->publish(className->c_str(), props, version);
  bool refused = true;
  // An id of 20 bytes all 0xFF is taken as the node's refusal.
  for (size_t i = 0; i < 20; ++i) refused = refused && id[i] == 0xFF;
  if (refused) {
    std::cerr << "Unable to publish, object already exists at same version ?";
    endLine(std::cerr);
    return kPublishRefused;
  }
  std::ostringstream idText;
  // Two uppercase hex digits per byte (10 prints "0A"), the same form parseObjectId reads, so the
  // id can be passed back to get.
  idText << std::hex << std::uppercase << std::setfill('0');
  for (size_t i = 0; i < 20; ++i) idText << std::setw(2) << static_cast<unsigned>(id[i]);
  std::cout << "Published OK - " << idText.str() << " at version " << version;
  endLine(std::cout);
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  // No arguments at all: kBadArguments without the usage text.
  if (argc <= 1) return kBadArguments;
  // Includes argv[0], so indices from parseOptions apply to args directly.
  const Args args(argv, argv + argc);
  Settings settings;
  const size_t command = parseOptions(argc, argv, settings);

  // Stays kFatal unless a command sets its own result.
  int code = kFatal;
  CORBA::ORB_var orb;
  try {
    // The ORB takes its own options out of a copy, so the command's arguments
    // above stay as given.
    std::vector<char*> orbArgv(argv, argv + argc + 1);
    int orbArgc = argc;
    orb = CORBA::ORB_init(orbArgc, orbArgv.data(), "");
    CORBA::Object_var ref =
        orb->string_to_object(("corbaloc:iiop:1.2@" + settings.serverLocation + "/EasyObjects").c_str());
    if (CORBA::is_nil(ref)) throw std::runtime_error("Cannot resolve the corba service.");
    KorvantelEasy::EasyObjects_var objects = KorvantelEasy::EasyObjects::_narrow(ref);
    if (CORBA::is_nil(objects)) throw std::runtime_error("Cannot get the EasyObjects interface.");

    // Command words are compared exactly; anything else, or none, gives kBadArguments.
    const std::string* word = argAt(args, command);
    if (word && *word == "get") {
      code = getObject(objects, settings, args, command + 1);
    } else if (word && *word == "store") {
      code = storeObject(objects, settings, args, command + 1);
    } else {
      std::cerr << "Nothing to do.";
      endLine(std::cerr);
      code = kBadArguments;
    }
  } catch (const CORBA::Exception& e) {
    // CORBA failures also name the server location, which is the usual thing to check.
    std::cerr << "FATAL exception: ";
    endLine(std::cerr);
    std::cerr << describeCorbaException(e);
    endLine(std::cerr);
    std::cerr << "Server location: " << settings.serverLocation;
    endLine(std::cerr);
    code = kFatal;
  } catch (const std::exception& e) {
    std::cerr << "FATAL exception: " << e.what();
    endLine(std::cerr);
    code = kFatal;
  } catch (...) {
    std::cerr << "FATAL unknown error";
    endLine(std::cerr);
    code = kFatal;
  }
  // orb stays nil when ORB_init threw, so destroy runs only on an ORB that exists.
  if (!CORBA::is_nil(orb)) {
    try {
      orb->destroy();
    } catch (const CORBA::Exception&) {
      // Nothing left to report to: the command's result stands.
    }
  }
  return code;
}
