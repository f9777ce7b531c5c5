#include "nkCheckedScript.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nkScript.h"
#include "nkScriptAccount.h"

namespace {

// The checked script's helper, a module of its own (after the text that tells a
// failure, kScriptAccountSource): the prologue makes it once per interpreter, under a
// name that carries a hash of its text, and keeps it in
// sys.modules, so that later scripts do not compile it again. It leaves no name in
// the runner's namespace. Every field is cut one byte past `limit`, so that the
// module sees it is over the bound and cuts it with its note. A child that the
// script forked and that comes back through here reports nothing: the report is its
// parent's. What the script's objects raise while the report is made (a repr that
// raises SystemExit) is told in the report, never raised to the runner, which a host
// may end on. A result whose JSON would turn keys into text goes as its repr. The
// report goes only into the channel it came from: a script that closed it and put a
// file of its own at its number keeps that file untouched.
constexpr std::string_view kCheckedScriptSource = R"py(
import builtins, json, os, sys

class Capture:
    def __init__(self, original, limit):
        self.original, self.limit, self.parts, self.kept = original, limit, [], 0
    def write(self, text):
        if not isinstance(text, str):
            raise TypeError('write() argument must be str, not ' + type(text).__name__)
        if self.kept < self.limit:
            self.parts.append(text[:self.limit - self.kept])
            self.kept += len(self.parts[-1])
        if self.original is not None:
            self.original.write(text)
        return len(text)
    def writelines(self, lines):
        for line in lines:
            self.write(line)
    def flush(self):
        if self.original is not None:
            self.original.flush()
    def __getattr__(self, name):
        return getattr(self.original, name)

def read_script(channel, size):
    script = bytearray()
    while len(script) < size:
        piece = os.pread(channel, size - len(script), len(script))
        if not piece:
            raise EOFError('the checked script ended early in its channel')
        script += piece
    return bytes(script)

def identity(channel):
    try:
        status = os.fstat(channel)
    except OSError:
        return None
    return status.st_dev, status.st_ino

def keys_are_text(value):
    pending = [value]
    while pending:
        item = pending.pop()
        if isinstance(item, dict):
            if not all(isinstance(key, str) for key in item):
                return False
            pending.extend(item.values())
        elif isinstance(item, (list, tuple)):
            pending.extend(item)
    return True

def json_of(value):
    text = json.dumps(value, ensure_ascii=False, allow_nan=False)
    return text if keys_are_text(value) else None

def run(channel, size, limit, caller):
    scope, names = caller.f_globals, caller.f_locals
    pid = os.getpid()
    own = identity(channel)
    script = read_script(channel, size)
    missing = object()
    earlier = names.pop('result', missing)
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = out, err = Capture(saved[0], limit), Capture(saved[1], limit)
    failure = None
    try:
        builtins.exec(builtins.compile(script, '<string>', 'exec', dont_inherit=True), scope, names)
    except BaseException as error:
        failure = error
    finally:
        sys.stdout, sys.stderr = saved

    report = []
    def field(name, text):
        # Cut before it is encoded: no character takes less than a byte.
        data = text[:limit].encode('utf-8', 'backslashreplace')[:limit]
        report.append(b'%s %d\n%s\n' % (name, len(data), data))

    if failure is None:
        field(b'outcome', 'ok')
    else:
        field(b'outcome', 'failed')
        field(b'type', type_name(type(failure)))
        field(b'message', told(lambda: str(failure), lambda error: '<the exception has no printable message>'))
        account = told(lambda: account_of(failure, limit, 1),
                       lambda error: type_name(type(failure)) + ' (its traceback could not be told: ' + type(error).__name__ + ')\n')
        field(b'traceback', account)
        if saved[1] is not None:
            try:
                saved[1].write(account)
                saved[1].flush()
            except BaseException:
                pass
    if 'result' not in names:
        if earlier is not missing:
            names['result'] = earlier
    elif failure is None:
        value = names['result']
        text = told(lambda: json_of(value), lambda error: None)
        if text is not None:
            field(b'result', text)
        else:
            field(b'repr', told(lambda: repr(value), lambda error: '<repr() failed: ' + type(error).__name__ + '>'))
    for name, capture in ((b'stdout', out), (b'stderr', err)):
        if capture.kept:
            field(name, ''.join(capture.parts))
    report.append(b'end 0\n\n')
    if os.getpid() == pid and identity(channel) == own:
        os.ftruncate(channel, size)
        data = b''.join(report)
        written = 0
        while written < len(data):
            written += os.pwrite(channel, data[written:], size + written)
)py";

// Runs in a namespace of its own; its caller's frame is the runner's, whose globals
// and locals the script runs in.
constexpr std::string_view kPrologue = R"py(
import sys, types
helper = sys.modules.get(name)
if helper is None:
    helper = types.ModuleType(name)
    exec(compile(source, name, 'exec'), helper.__dict__)
    sys.modules[name] = helper
helper.run(channel, size, limit, sys._getframe(1))
)py";

// FNV-1a, so that a module of another release in the same interpreter makes a helper
// of its own.
constexpr std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return hash;
}

const std::string& helperSource() {
  static const std::string source = std::string(kScriptAccountSource) + std::string(kCheckedScriptSource);
  return source;
}

std::string helperName() {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(fnv1a(helperSource())));
  return std::string("_nk_checked_script_") + digits;
}

// Enough for every field at one byte past the larger bound, with room for its name
// and count; a longer report is not the prologue's.
constexpr std::size_t kMostReportBytes = 8 * (kScriptOutputBound + 64);

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The memory file that carries the script in and its report out; closed when it goes,
// unless the script closed it first: the number may then be another file's.
class ScriptChannel {
 public:
  explicit ScriptChannel(std::string_view text) : descriptor(::memfd_create("nkCheckedScript", MFD_CLOEXEC)) {
    if (descriptor < 0) fail("cannot make the checked script's memory file");
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
      ::close(descriptor);
      fail("cannot look at the checked script's memory file");
    }
    file = {status.st_dev, status.st_ino};
    for (std::size_t written = 0; written < text.size();) {
      const ssize_t count = ::pwrite(descriptor, text.data() + written, text.size() - written, static_cast<off_t>(written));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        ::close(descriptor);
        fail("cannot write the checked script into its memory file");
      }
      written += static_cast<std::size_t>(count);
    }
  }
  ~ScriptChannel() {
    if (stillOpen()) ::close(descriptor);
  }
  ScriptChannel(const ScriptChannel&) = delete;
  ScriptChannel& operator=(const ScriptChannel&) = delete;

  int number() const { return descriptor; }

  // Whether the descriptor still is the memory file, and not closed or another file.
  bool stillOpen() const {
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 && std::make_pair(status.st_dev, status.st_ino) == file;
  }

  // What follows the script's `textSize` bytes; empty when nothing does, none when
  // more follows than a report can be.
  std::optional<std::string> after(std::size_t textSize) const {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) fail("cannot look at the checked script's memory file");
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size <= textSize) return std::string();
    if (size - textSize > kMostReportBytes) return std::nullopt;
    std::string bytes(size - textSize, '\0');
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t count = ::pread(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(textSize + done));
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) fail("cannot read the checked script's report");
      if (count == 0) {
        bytes.resize(done);
        break;
      }
      done += static_cast<std::size_t>(count);
    }
    return bytes;
  }

 private:
  int descriptor;
  std::pair<dev_t, ino_t> file;
};

static_assert(kPrologue.find("'''") == std::string_view::npos &&
                  kScriptAccountSource.find("'''") == std::string_view::npos &&
                  kCheckedScriptSource.find("'''") == std::string_view::npos && kCheckedScriptSource.back() != '\\',
              "the prologue carries both texts as raw string literals between three quotes");

std::string prologueFor(const ScriptChannel& channel, std::size_t textSize) {
  static const std::string name = helperName();
  return "__import__('builtins').exec(r'''" + std::string(kPrologue) + "''', {'name': '" + name +
         "', 'source': r'''" + helperSource() + "''', 'channel': " + std::to_string(channel.number()) +
         ", 'size': " + std::to_string(textSize) + ", 'limit': " + std::to_string(kScriptOutputBound + 1) + "})\n";
}

nkScriptReport closedChannel(int number) {
  nkScriptReport report;
  report.errorMessage = "the script closed the descriptor " + std::to_string(number) +
                        " of its channel to the module (or put another file at its number), so no report of it "
                        "came back";
  return report;
}

nkScriptReport unreported(bool ran) {
  nkScriptReport report;
  report.errorMessage = ran ? "the host's script runner ran the checked script's prologue, but no report of the "
                              "script came back"
                            : "the host's script runner failed on the checked script's prologue before the script's "
                              "report came back (see the host's error stream)";
  return report;
}

}  // namespace

nkScriptReport nkRunCheckedScript(std::string_view text) {
  const ScriptChannel channel(text);
  const bool ran = nkScript::run(prologueFor(channel, text.size()).c_str());
  if (!channel.stillOpen()) return closedChannel(channel.number());
  const std::optional<std::string> written = channel.after(text.size());
  std::optional<nkScriptReport> report = written ? nkDecodeScriptReport(*written) : std::nullopt;
  if (!report) return unreported(ran);
  nkBoundScriptReport(*report);
  return *report;
}
