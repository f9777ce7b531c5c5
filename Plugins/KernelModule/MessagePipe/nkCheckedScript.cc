#include "nkCheckedScript.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nkScript.h"

namespace {

// The prologue's body, run by exec in a namespace of its own so that it leaves no
// name in the runner's. The runner's globals and locals are those of the frame that
// called exec. Every field is cut one byte past `limit`, so that the module sees it
// is over the bound and cuts it with its note. A child that the script forked and
// that comes back through here reports nothing: the report is its parent's.
constexpr std::string_view kPrologueBody = R"py(
import builtins, json, os, sys, traceback
caller = sys._getframe(1)
scope, names = caller.f_globals, caller.f_locals
del caller
pid = os.getpid()
script = bytearray()
while len(script) < size:
    piece = os.pread(channel, size - len(script), len(script))
    if not piece:
        raise EOFError('the checked script ended early in its channel')
    script += piece

class Capture:
    def __init__(self, original):
        self.original, self.parts, self.kept = original, [], 0
    def write(self, text):
        if not isinstance(text, str):
            raise TypeError('write() argument must be str, not ' + type(text).__name__)
        if self.kept < limit:
            self.parts.append(text[:limit - self.kept])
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

missing = object()
earlier = names.pop('result', missing)
saved = sys.stdout, sys.stderr
sys.stdout, sys.stderr = out, err = Capture(saved[0]), Capture(saved[1])
failure = None
try:
    builtins.exec(builtins.compile(bytes(script), '<string>', 'exec', dont_inherit=True), scope, names)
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
    kind = type(failure)
    field(b'outcome', 'failed')
    field(b'type', kind.__qualname__ if kind.__module__ == 'builtins' else kind.__module__ + '.' + kind.__qualname__)
    try:
        field(b'message', str(failure))
    except Exception:
        field(b'message', '<the exception has no printable message>')
    account = ''.join(traceback.format_exception(kind, failure, failure.__traceback__.tb_next))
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

std::string prologueFor(const ScriptChannel& channel, std::size_t textSize) {
  return "__import__('builtins').exec(r'''" + std::string(kPrologueBody) + "''', {'__name__': '_nk_checked_script', " +
         "'channel': " + std::to_string(channel.number()) + ", 'size': " + std::to_string(textSize) +
         ", 'limit': " + std::to_string(kScriptOutputBound + 1) + "})\n";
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
