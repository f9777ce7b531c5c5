#include "nkCheckedScript.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nkScript.h"

namespace {

// The checked script's helper, a module of its own: the prologue makes it once per
// interpreter, under a name that carries a hash of this text, and keeps it in
// sys.modules, so that later scripts do not compile it again. It leaves no name in
// the runner's namespace. Every field is cut one byte past `limit`, so that the
// module sees it is over the bound and cuts it with its note. A child that the
// script forked and that comes back through here reports nothing: the report is its
// parent's.
constexpr std::string_view kHelperSource = R"py(
import builtins, json, os, sys, traceback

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

def type_name(kind):
    return kind.__qualname__ if kind.__module__ == 'builtins' else kind.__module__ + '.' + kind.__qualname__

def run(channel, size, limit, caller):
    scope, names = caller.f_globals, caller.f_locals
    pid = os.getpid()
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
        data = text.encode('utf-8', 'backslashreplace')[:limit]
        report.append(b'%s %d\n%s\n' % (name, len(data), data))

    if failure is None:
        field(b'outcome', 'ok')
    else:
        field(b'outcome', 'failed')
        field(b'type', type_name(type(failure)))
        try:
            field(b'message', str(failure))
        except Exception:
            field(b'message', '<the exception has no printable message>')
        account = ''.join(traceback.format_exception(type(failure), failure, failure.__traceback__.tb_next))
        field(b'traceback', account)
        if saved[1] is not None:
            try:
                saved[1].write(account)
                saved[1].flush()
            except Exception:
                pass
    if 'result' not in names:
        if earlier is not missing:
            names['result'] = earlier
    elif failure is None:
        value = names['result']
        try:
            field(b'result', json.dumps(value, ensure_ascii=False, allow_nan=False))
        except Exception:
            try:
                field(b'repr', repr(value))
            except Exception as error:
                field(b'repr', '<repr() failed: ' + type(error).__name__ + '>')
    for name, capture in ((b'stdout', out), (b'stderr', err)):
        if capture.kept:
            field(name, ''.join(capture.parts))
    report.append(b'end 0\n\n')
    if os.getpid() == pid:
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

std::string helperName() {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(fnv1a(kHelperSource)));
  return std::string("_nk_checked_script_") + digits;
}

// Enough for every field at one byte past the larger bound, with room for its name
// and count; a longer report is not the prologue's.
constexpr std::size_t kMostReportBytes = 8 * (kScriptOutputBound + 64);

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The memory file that carries the script in and its report out; closed when it goes.
class ScriptChannel {
 public:
  explicit ScriptChannel(std::string_view text) : descriptor(::memfd_create("nkCheckedScript", MFD_CLOEXEC)) {
    if (descriptor < 0) fail("cannot make the checked script's memory file");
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
  ~ScriptChannel() { ::close(descriptor); }
  ScriptChannel(const ScriptChannel&) = delete;
  ScriptChannel& operator=(const ScriptChannel&) = delete;

  int number() const { return descriptor; }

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
};

static_assert(kPrologue.find("'''") == std::string_view::npos && kHelperSource.find("'''") == std::string_view::npos &&
                  kHelperSource.back() != '\\',
              "the prologue carries both texts as raw string literals between three quotes");

std::string prologueFor(const ScriptChannel& channel, std::size_t textSize) {
  static const std::string name = helperName();
  return "__import__('builtins').exec(r'''" + std::string(kPrologue) + "''', {'name': '" + name +
         "', 'source': r'''" + std::string(kHelperSource) + "''', 'channel': " + std::to_string(channel.number()) +
         ", 'size': " + std::to_string(textSize) + ", 'limit': " + std::to_string(kScriptOutputBound + 1) + "})\n";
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
  const std::optional<std::string> written = channel.after(text.size());
  std::optional<nkScriptReport> report = written ? nkDecodeScriptReport(*written) : std::nullopt;
  if (!report) return unreported(ran);
  nkBoundScriptReport(*report);
  return *report;
}
