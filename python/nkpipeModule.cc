// The compiled part of the Python package nkpipe: Peer, list_pipes, PipeListing and
// the exceptions. The package's __init__.py re-exports all of it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nkpipe/nkPeerClient.h>
#include <nkpipe/nkPeerError.h>
#include <nkpipe/nkScriptOutput.h>
#include <nkpipe/nkVersion.h>
#include "nkPythonFrame.h"
#include "nkPythonPeer.h"

using nkpipe::kDefaultPipeBase;
using nkpipe::nkHostState;
using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;
using nkpipe::nkPipeListing;
using nkpipe::nkScriptError;
using nkpipe::nkScriptOutput;

namespace py = pybind11;

namespace {

// The exception classes live as long as the interpreter: CPython never unloads an
// extension module, so these references are never given back.
struct ErrorClasses {
  // Base of the other classes, and what errorClassFor falls back on.
  PyObject* pipeError = nullptr;
  PyObject* noHost = nullptr;
  PyObject* hostGone = nullptr;
  PyObject* timeout = nullptr;
  PyObject* busy = nullptr;
  PyObject* badReply = nullptr;
  PyObject* scriptError = nullptr;
  PyObject* requestFailed = nullptr;
  PyObject* allSlotsLent = nullptr;
  PyObject* badArgument = nullptr;
  PyObject* notOffered = nullptr;
  PyObject* outOfResources = nullptr;
  PyObject* limitReached = nullptr;
};
// The pointers stay null until the module's init function has made the classes, and only then does
// it register the translator that reads them. Each one is an owned reference, beside the one the
// module's attribute holds.
ErrorClasses errorClasses;
// The namedtuple ScriptOutput, kept as long as the error classes.
PyObject* scriptOutputType = nullptr;

// Returns a borrowed pointer to one of the classes in `errorClasses`. The switch has no default on
// purpose of being checkable: a compiler that warns about unhandled enum values can point at a
// kind added without its case, while at run time such a kind still gets a class.
PyObject* errorClassFor(nkPeerError::Kind kind) {
  switch (kind) {
    case nkPeerError::Kind::NoHost: return errorClasses.noHost;
    case nkPeerError::Kind::HostGone: return errorClasses.hostGone;
    case nkPeerError::Kind::Timeout: return errorClasses.timeout;
    case nkPeerError::Kind::Busy: return errorClasses.busy;
    case nkPeerError::Kind::BadReply: return errorClasses.badReply;
    // The translator catches nkScriptError before it asks for a class here, so this case serves an
    // error that has the kind but not that type. Python then sees a ScriptError with its text
    // alone, as only raiseScriptError sets the attributes.
    case nkPeerError::Kind::ScriptFailed: return errorClasses.scriptError;
    case nkPeerError::Kind::RequestFailed: return errorClasses.requestFailed;
    case nkPeerError::Kind::AllSlotsLent: return errorClasses.allSlotsLent;
    case nkPeerError::Kind::BadArgument: return errorClasses.badArgument;
    case nkPeerError::Kind::NotOffered: return errorClasses.notOffered;
    case nkPeerError::Kind::OutOfResources: return errorClasses.outOfResources;
    case nkPeerError::Kind::LimitReached: return errorClasses.limitReached;
  }
  // A value without a case above ends as a plain PipeError, so callers that catch the base class
  // still get it.
  return errorClasses.pipeError;
}

// `bases` is one class or a tuple of them.
PyObject* addErrorClass(py::module_& module, const char* name, const char* doc, const py::object& bases) {
  // PyErr_NewExceptionWithDoc splits this name at its last dot: "nkpipe.Timeout" gives a class
  // named Timeout whose __module__ is nkpipe, although the compiled module that holds it is
  // _nkpipe. A name with no dot in it would be refused.
  const std::string qualified = std::string("nkpipe.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
  // Takes over the Python error that is pending, so the import fails with the real cause.
  if (!type) throw py::error_already_set();
  // The attribute gets a reference of its own by borrowing. The reference that came with the new
  // class goes to the caller, which keeps it in `errorClasses`; stealing it here would leave that
  // pointer without an owner if someone deleted the attribute.
  module.attr(name) = py::reinterpret_borrow<py::object>(type);
  return type;
}

// A script's texts are UTF-8 from our host; whatever else arrives is shown, not refused.
py::object textObject(const std::string& text) {
  // The size is passed along, so a NUL inside the text does not end it. With "replace" a byte that
  // is no UTF-8 becomes U+FFFD: the bytes 61 FF come out as "a" and one replacement character
  // instead of a UnicodeDecodeError.
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!decoded) throw py::error_already_set();
  // The decoder returned a new reference, hence steal: borrowing would leak one string per call.
  return py::reinterpret_steal<py::object>(decoded);
}

// For parts where empty means not reported. An exception that was raised without a message reads
// as None for the same reason, since the two cases look alike here.
py::object textOrNone(const std::string& text) { return text.empty() ? py::object(py::none()) : textObject(text); }

// The script's result as Python sees it, and whether that is a repr's text: a value
// with a JSON form comes back as that value.
std::pair<py::object, bool> resultObject(const nkScriptOutput& output) {
  // Two ways lead out: a return inside the switch for a value Python can use as it is, and the
  // return below it for text. The flag becomes result_is_repr, which lets a caller tell a string
  // value from text that only describes a value.
  switch (output.resultForm) {
    case nkScriptOutput::ResultForm::None: return {py::none(), false};
    case nkScriptOutput::ResultForm::Json:
      try {
        // The text [1, 2] comes back as a list with the flag false, and null as None with the flag
        // false. If loads raises, say on the text abc, the catch swallows the Python error and the
        // result is the string "abc" with the flag true.
        return {py::module_::import("json").attr("loads")(textObject(output.result)), false};
      } catch (const py::error_already_set&) {
        // Text that is no JSON after all is shown as it came.
      }
      // Reached only after loads failed; from here on the text is treated like a repr.
      break;
    case nkScriptOutput::ResultForm::Repr: break;
  }
  return {textObject(output.result), true};
}

// Calls the namedtuple with its fields by position: stdout, stderr, result, result_is_repr. A
// change to the field list in the module's init function has to be made here too. Needs the GIL,
// and `scriptOutputType` set.
py::object scriptOutputObject(const nkScriptOutput& output) {
  const auto [result, isRepr] = resultObject(output);
  return py::reinterpret_borrow<py::object>(scriptOutputType)(textObject(output.out), textObject(output.err), result,
                                                              isRepr);
}

// A ScriptError that carries the failure's parts and the script's output.
void raiseScriptError(const nkScriptError& error) {
  // Calling the class makes the instance first, because the parts are attributes of this one
  // exception and not of the class. Needs the GIL, like all that follows. A Python error in any of
  // these steps leaves as py::error_already_set.
  py::object raised = py::reinterpret_borrow<py::object>(errorClasses.scriptError)(error.what());
  raised.attr("type") = textOrNone(error.errorType());
  raised.attr("message") = textOrNone(error.errorMessage());
  // Unlike type and message, the traceback and the two outputs stay strings when they are empty,
  // so a caller can search or print them without a test for None.
  raised.attr("traceback") = textObject(error.traceback());
  raised.attr("stdout") = textObject(error.output().out);
  raised.attr("stderr") = textObject(error.output().err);
  // Python takes its own references to the class and the instance, so `raised` may go out of scope
  // afterwards. Passing the instance, not a text, is what keeps the attributes.
  PyErr_SetObject(errorClasses.scriptError, raised.ptr());
}

// Pipe names are file names under /dev/shm: bytes, shown to Python as os.fsdecode
// shows file names, so that any name survives the way there and back.
py::object nameObject(const std::string& name) {
  // A byte that the file system encoding cannot decode turns into a lone surrogate: with UTF-8 the
  // byte FF becomes U+DCFF, and nameBytes turns that back into FF. Strict UTF-8 decoding would
  // fail on such a name.
  return py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

// The inverse of nameObject for str, while bytes pass unchanged. `what` is the parameter's name as
// the caller wrote it and is used for the error text only.
std::string nameBytes(const py::object& name, const char* what) {
  py::object encoded;
  if (py::isinstance<py::bytes>(name)) {
    encoded = name;
  } else if (py::isinstance<py::str>(name)) {
    // Not every str can be encoded: a surrogate that stands for no byte makes this return null
    // with a UnicodeEncodeError pending, which the next line passes on.
    encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(name.ptr()));
    if (!encoded) throw py::error_already_set();
  } else {
    // For pipe=5 the text reads "pipe must be str or bytes, not int". None for `name` ends here as
    // well, whereas None for `pipe` is taken out before this function is called.
    throw py::type_error(std::string(what) + " must be str or bytes, not " +
                         std::string(py::str(py::type::of(name).attr("__name__"))));
  }
  return std::string(py::bytes(encoded));
}

const char* const kModuleDoc = R"doc(Drive a host over its message pipe from Python.

A Peer attaches to the pipe of one running host as its one peer and makes
requests: run a script in the host, ask whether a scene is loaded or the
controller runs, and fetch the current frame as a numpy array of shape
(height, width, 4), dtype uint8, received straight into the array's memory.
While a request waits for the host, other Python threads run.

    import nkpipe, numpy
    with nkpipe.Peer() as peer:
        frame = peer.render_image()
    print(frame.reshape(-1, 4).mean(axis=0))

Failures raise PipeError or one of its subclasses NoHost, HostGone, Timeout,
Busy, BadReply, ScriptError and RequestFailed, whose text names the pipe and
the request. Timeout is also a TimeoutError, NoHost and HostGone are also
ConnectionErrors.
)doc";

// A docstring that starts "name(parameters)\n--\n\n" gives Python's inspect.signature
// the parameters; help() shows the rest.
const std::string kInitDoc = std::string("__init__(self, /, pipe=None, *, pid=None, name='") + kDefaultPipeBase +
                             "', timeout=5.0)\n--\n\nAttaches to a host's pipe; see help(nkpipe.Peer).\n";

// No signature line opens this text, unlike those of the methods; the parameters for making a Peer
// stand in kInitDoc.
const char* const kPeerDoc = R"doc(The peer's end of one host's pipe.

The pipe is chosen as the nkpipe tool chooses it: `pipe` is the whole name of
the pipe; else `pid` names the host's process, whose pipe is name_<pid as 8
hex digits>; else the one running host whose pipe is named name_<pid> is
taken, and NoHost is raised when there are none or several.

`timeout` bounds each wait for the host, in seconds (kept in whole
milliseconds, rounded up); None waits without limit while the host lives.

A Peer holds the pipe's one peer side until close(), the end of a `with`
block or its deletion. Threads may share a Peer: their requests take turns.
A wait for the host lets other threads run. A signal that comes while the main
thread waits (for the host, or for another thread's request) ends the wait
within about 100 ms, and its Python handler runs with the Peer free, so the
handler may use the Peer too. A handler that raises (Ctrl-C: KeyboardInterrupt)
ends the request with its exception; when it returns, the request is made
anew, except run_python(check=True) once the host has the script: it never
sends a script twice and waits on for its outcome, or raises InterruptedError
when a request made meanwhile (the handler's own) took its place (the script
runs on in the host, its outcome is lost).
Either way the Peer stays usable: its next request first drops what the
interrupted one left in the pipe.

After os.fork() the child's copy of a Peer is inert: it holds none of the
parent's locks, and closing or deleting it changes nothing of the pipe. A
child must not send or receive through it (its requests and the parent's
would mix); it may open a Peer of its own on a pipe that has no peer.

Raises NoHost when no host has the pipe open, Busy when another peer is
attached, LimitReached when the host serves as many peers on private
channels as its limit allows, ValueError for contradicting arguments.
)doc";

// The signature has to follow the opening delimiter directly. Python looks for the function's name
// at the very start of the docstring, so a line break before it would turn the signature into
// ordinary text.
const char* const kRenderImageDoc = R"doc(render_image(self, /, out=None)
--

The host's current frame as an array of shape (height, width, 4), dtype uint8,
C-contiguous: rows top to bottom, bytes R, G, B, A per pixel. From a host that
offers shared frames the frame is captured into memory shared with this
process and copied once into the array; otherwise its bytes are received
straight into the array's memory.

Without `out`, a new array of the host's frame size is returned. With `out`,
the frame is written into it and `out` itself is returned; it must be a
writable C-contiguous uint8 ndarray of shape (height, width, 4), which is
checked before anything is sent (ValueError, TypeError when it is no
ndarray). Whether its height and width match is known only once the host has
told its frame size: when they do not, the frame is taken in and dropped,
`out` is left as it was and ValueError is raised; the Peer stays usable.

A host of ours that cannot give a frame (no render widget, memory exhausted)
says so: RequestFailed. Another host drops such a request, which then ends
in Timeout. HostGone when the host ended.
)doc";

// The signature here is written by hand: a change to the argument's name or default in the binding
// of shared_frame must be repeated in its first line.
const char* const kSharedFrameDoc = R"doc(shared_frame(self, /, in_flight=1)
--

The host's current frame, lent in place: the host captures it into a slot of
memory shared with this process, and the SharedFrame's array, shape (height,
width, 4), dtype uint8, read-only, is that slot. The SharedFrame lets go of
the array at release(), the end of a `with` block (which gives the array) or
its deletion; the slot goes back to the host then, or, where you still hold
the array (or a view of it), once that is gone too. A kept array never
changes under you. The host lends three slots: when all three are held, a
request first gives back the slot of an array kept past its release (the
name a `with` block bound, say), copying that array's pixels into this
process's memory at the same address, so threads sharing a Peer can each
loop on `with peer.shared_frame() as frame`. Only while SharedFrames not yet
released hold all three does it raise AllSlotsLent. Copy what you mean to
keep (numpy.array(frame)): a kept array costs a copy only when a slot is
needed.

With in_flight=2 the next frame is asked for before this one is answered, so
the host captures it while you read this one; keep calling shared_frame(2) in
a loop, or use frames(). Raises NotOffered when the host does not offer
shared frames (see offers_shared_frames), BadArgument when in_flight is not 1
or 2, RequestFailed with the host's reason when it has no frame to lend.

    with peer.shared_frame() as frame:
        total = frame.sum()
)doc";

}  // namespace

// Runs when _nkpipe is imported, with the GIL held, and an exception that leaves it fails the
// import. The order matters: PipeError comes before the classes that name it as a base, all of
// them before the translator that raises them, and ScriptOutput is stored before any Peer can run
// a script.
PYBIND11_MODULE(_nkpipe, module) {
  // The docstrings begin with the signatures in Python's own terms.
  py::options options;
  // Holds for as long as `options` lives, which is to the end of this function, and so for each
  // def below. Without it pybind11 would put its own signature line in front of each docstring,
  // and Python would no longer find the one written there.
  options.disable_function_signatures();
  module.doc() = kModuleDoc;
  module.attr("__version__") = NKPIPE_VERSION;
  // The same constant is the default of Peer's `name` and part of kInitDoc, so the three cannot
  // drift apart.
  module.attr("DEFAULT_PIPE_BASE") = kDefaultPipeBase;
  // Makes numpy's C interface available, so a missing numpy fails the import.
  py::module_::import("numpy");

  // Makes an owning object out of a bare class pointer by adding a reference. It serves Python's
  // own exceptions and the classes made here alike.
  const auto builtin = [](PyObject* type) { return py::reinterpret_borrow<py::object>(type); };
  // Generic handlers catch them too: `except TimeoutError`, `except ConnectionError`.
  const auto alsoA = [&builtin](PyObject* ours, PyObject* standard) {
    // Our class comes first, so it precedes the standard one in the lookup order: for Timeout that
    // is PipeError, RuntimeError, TimeoutError, OSError. Python can combine the two only because
    // RuntimeError adds no fields of its own to the basic exception; two bases with different
    // extra fields would be refused as a layout conflict.
    return py::make_tuple(builtin(ours), builtin(standard));
  };
  // Must be the first, as the calls below read errorClasses.pipeError for their bases.
  errorClasses.pipeError = addErrorClass(module, "PipeError",
                                         "A request over the message pipe failed; the text names the pipe and why.",
                                         builtin(PyExc_RuntimeError));
  errorClasses.noHost = addErrorClass(module, "NoHost",
                                      "No host has the pipe open, or not exactly one host runs under that base name.",
                                      alsoA(errorClasses.pipeError, PyExc_ConnectionError));
  errorClasses.hostGone = addErrorClass(module, "HostGone",
                                        "The host ended (or closed its end) while this Peer was attached.",
                                        alsoA(errorClasses.pipeError, PyExc_ConnectionError));
  errorClasses.timeout = addErrorClass(module, "Timeout",
                                       "The host did not answer within the Peer's timeout, though it lives.",
                                       alsoA(errorClasses.pipeError, PyExc_TimeoutError));
  errorClasses.busy =
      addErrorClass(module, "Busy", "Another peer is attached to the pipe.", builtin(errorClasses.pipeError));
  errorClasses.badReply = addErrorClass(module, "BadReply",
                                        "The host answered with something that is no answer to the request, or the "
                                        "pipe's shared memory failed or is of another version.",
                                        builtin(errorClasses.pipeError));
  // The attributes the text describes are not defined on the class; raiseScriptError sets them on
  // each instance it makes.
  errorClasses.scriptError = addErrorClass(module, "ScriptError",
                                           "A script sent with run_python(text, check=True) failed in the host; the "
                                           "text ends with its traceback.\n\n"
                                           "type: the exception's type (\"ZeroDivisionError\"), message: str() of the "
                                           "exception,\nboth None from a host that reports only the traceback; "
                                           "traceback: the exception as\nPython prints it; stdout, stderr: what the "
                                           "script wrote before it failed.",
                                           builtin(errorClasses.pipeError));
  errorClasses.requestFailed = addErrorClass(module, "RequestFailed",
                                             "The host answered that the request failed, and why, or has no frame to "
                                             "lend.",
                                             builtin(errorClasses.pipeError));
  errorClasses.allSlotsLent = addErrorClass(module, "AllSlotsLent",
                                            "Every shared frame slot is lent to this Peer: release a SharedFrame first.",
                                            builtin(errorClasses.pipeError));
  // Being a ValueError as well, it is caught by the same handler as the ValueError that a closed
  // Peer raises.
  errorClasses.badArgument = addErrorClass(module, "BadArgument", "A request was given a value it cannot take.",
                                           alsoA(errorClasses.pipeError, PyExc_ValueError));
  errorClasses.notOffered = addErrorClass(module, "NotOffered",
                                          "The host does not offer what the request needs (shared frames).",
                                          builtin(errorClasses.pipeError));
  errorClasses.outOfResources = addErrorClass(module, "OutOfResources",
                                              "The system refused this process what the request needs: too many open "
                                              "files (in the process or the system), or no memory.",
                                              alsoA(errorClasses.pipeError, PyExc_OSError));
  errorClasses.limitReached = addErrorClass(module, "LimitReached",
                                            "The host serves as many peers on private channels as its limit allows "
                                            "(the text names it): another is served once one of them closes.",
                                            builtin(errorClasses.pipeError));

  // pybind11 calls this with the GIL held when a bound function throws. An exception that neither
  // handler takes leaves the lambda, and pybind11 offers it to the translators registered earlier;
  // that is how py::error_already_set and the standard exceptions still become Python errors, one
  // thrown inside raiseScriptError included.
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      // std::rethrow_exception must not be given a null pointer.
      if (raised) std::rethrow_exception(raised);
    } catch (const nkScriptError& error) {
      // This handler stands before the one for nkPeerError because that one passes on a kind and a
      // text only, and the script's output and traceback would be lost.
      raiseScriptError(error);
    } catch (const nkPeerError& error) {
      PyErr_SetString(errorClassFor(error.kind()), error.what());
    }
  });

  py::object namedTuple = py::module_::import("collections").attr("namedtuple");
  // With module set to nkpipe, the class names the package as its home. Pickle looks a class up by
  // that name, so the package has to go on exporting PipeListing.
  py::object listingType =
      namedTuple("PipeListing", py::make_tuple("name", "host_pid", "host_alive", "peer_attached", "channels"),
                 py::arg("module") = "nkpipe");
  // A namedtuple comes with a generated docstring; assigning replaces it.
  listingType.attr("__doc__") =
      "One pipe on this machine, as `nkpipe list` shows it.\n\n"
      "name: the pipe's name; host_pid: the process id its name ends in, None when it ends in none;\n"
      "host_alive: True while a host of ours, or the process its name carries, uses it, False when\n"
      "nothing of it lives (`nkpipe clean` removes it), None when neither can be told;\n"
      "peer_attached: whether a peer of ours holds its other side;\n"
      "channels: the names of the private channels its host serves, one for each peer of ours on one.";
  module.attr("PipeListing") = listingType;

  // scriptOutputObject fills these fields by position, so their order here and the order of the
  // arguments there belong together.
  py::object outputType =
      namedTuple("ScriptOutput", py::make_tuple("stdout", "stderr", "result", "result_is_repr"), py::arg("module") = "nkpipe");
  outputType.attr("__doc__") =
      "What a script run with run_python(text, check=True) wrote and left behind.\n\n"
      "stdout, stderr: what it wrote to sys.stdout and sys.stderr (each up to 1 MiB; beyond that it\n"
      "is cut and ends in a note saying so); result: the value it left in a variable named result,\n"
      "as its JSON form read back (None when it left none), or repr() of a value with no JSON form,\n"
      "and then result_is_repr is True.";
  module.attr("ScriptOutput") = outputType;
  // release() empties `outputType` and leaves its reference to the global pointer, so this has to
  // come after the last use of the object: one line earlier, the module's attribute would be set
  // from an empty handle.
  scriptOutputType = outputType.release().ptr();

  // The lambda holds `listingType` by value and thereby owns a reference. Deleting or replacing
  // the module's PipeListing does not disturb it.
  module.def(
      "list_pipes",
      [listingType]() {
        // Declared outside the block so that the result outlives the time without the GIL. It
        // holds C++ data only, which may be filled while other Python threads run.
        std::vector<nkPipeListing> pipes;
        {
          // No Python object may be touched until this block ends. If listPipes throws, unwinding
          // takes the GIL back first, so the translator has it when it sets the Python error.
          py::gil_scoped_release released;
          pipes = nkPeerClient::listPipes();
        }
        py::list result;
        for (const nkPipeListing& pipe : pipes) {
          // A negative hostPid stands for a name that ends in no process id: -1 gives None, 42
          // gives 42.
          py::object pid = pipe.hostPid >= 0 ? py::object(py::int_(pipe.hostPid)) : py::object(py::none());
          // Three states in one value: Unknown gives None, Alive gives True, and what remains
          // gives False. Since None is false in a condition too, Python callers that care must
          // compare with `is False`.
          py::object alive = pipe.host == nkHostState::Unknown ? py::object(py::none())
                                                               : py::object(py::bool_(pipe.host == nkHostState::Alive));
          // A tuple and not a list, so that the listing stays immutable and hashable as a whole.
          // It is created at its full size and then filled by index; with no channels it is an
          // empty tuple.
          py::tuple channels(pipe.channels.size());
          for (std::size_t i = 0; i < pipe.channels.size(); ++i) channels[i] = nameObject(pipe.channels[i]);
          // By position again, in the order of the field names given to namedtuple above.
          result.append(listingType(nameObject(pipe.name), pid, alive, pipe.peerAttached, channels));
        }
        return result;
      },
      "list_pipes()\n--\n\n"
      "This user's pipes, found by their three shared objects, sorted by name.");

  py::class_<nkPythonPeer> peer(module, "Peer", kPeerDoc);
  // The names come in as plain objects and go through nameBytes. pybind11's own conversion to
  // std::string encodes strictly as UTF-8 and would refuse a name with surrogates, such as one
  // that list_pipes or pipe_name returned. The Peer can be neither copied nor moved, so it is
  // built on the heap and its unique_ptr handed over.
  peer.def(py::init([](const py::object& pipe, std::optional<long> pid, const py::object& name,
                       std::optional<double> timeout) {
             std::optional<std::string> exactName;
             // None leaves `exactName` without a value, which tells the constructor to choose the
             // pipe by pid or base name.
             if (!pipe.is_none()) exactName = nameBytes(pipe, "pipe");
             return std::make_unique<nkPythonPeer>(exactName, pid, nameBytes(name, "name"), timeout);
           }),
           py::arg("pipe") = py::none(), py::kw_only(), py::arg("pid") = py::none(), py::arg("name") = kDefaultPipeBase,
           py::arg("timeout") = 5.0, kInitDoc.c_str());
  peer.def(
      "run_python",
      [](nkPythonPeer& self, const std::string& text, bool check) -> py::object {
        // pybind11 has already turned the argument into bytes with a length: a str as UTF-8, a
        // bytes object unchanged, and a NUL inside either is kept. runPython lets go of the GIL
        // itself, so it must be held on entry and no guard belongs here.
        const std::optional<nkScriptOutput> output = self.runPython(text, check);
        // An empty optional means that there is no outcome to show, be it that none was asked for
        // or that the host cannot report one; Python gets None for both.
        return output ? scriptOutputObject(*output) : py::none();
      },
      py::arg("text"), py::kw_only(), py::arg("check") = false,
      "run_python(self, /, text, *, check=False)\n--\n\n"
      "Queues the script (str, or bytes as they are) for the host's script runner. Later requests\n"
      "are answered after the script has run.\n\n"
      "Without check the host sends nothing back: a failing script shows its traceback on the\n"
      "host's error stream only, and None is returned. With check=True the call waits (within the\n"
      "timeout) until the script has run and returns a ScriptOutput: what it wrote to sys.stdout\n"
      "and sys.stderr, and the value it left in a variable named result. A script that failed\n"
      "raises ScriptError (type, message, traceback, stdout, stderr); a text with a NUL byte\n"
      "raises RequestFailed before anything runs. A host that cannot report a script's outcome\n"
      "gets it unchecked, with a RuntimeWarning, and None is returned.");
  peer.def("has_scene", &nkPythonPeer::hasScene, "has_scene(self, /)\n--\n\nWhether the host has a scene loaded.");
  peer.def("is_running", &nkPythonPeer::isRunning,
           "is_running(self, /)\n--\n\nWhether the host's controller runs (its frames then change from one to the next).");
  peer.def("render_image", &nkPythonPeer::renderImage, py::arg("out") = py::none(), kRenderImageDoc);
  // Takes the Python object, not a reference to the C++ one, because sharedFrame wants the Peer's
  // own object as well. As `in_flight` is unsigned, -1 already fails in the conversion with a
  // TypeError, while 0 or 3 get through to the method.
  peer.def(
      "shared_frame",
      [](const py::object& self, unsigned inFlight) { return self.cast<nkPythonPeer&>().sharedFrame(self, inFlight); },
      py::arg("in_flight") = 1u, kSharedFrameDoc);
  peer.def_property_readonly("offers_shared_frames", &nkPythonPeer::offersSharedFrames,
                             "Whether the host lends frames in shared memory (shared_frame); a host that only\n"
                             "speaks the plain messages does not.");
  peer.def("close", &nkPythonPeer::close,
           "close(self, /)\n--\n\nCloses this end of the pipe, so another peer can attach. Further requests raise\n"
           "ValueError; closing again does nothing.");
  peer.def_property_readonly("closed", &nkPythonPeer::closed, "Whether close() was called.");
  // Goes through nameObject, so the result can be given back as Peer's `pipe` argument whatever
  // bytes it has. The name is the Peer's own copy and can be read after close() too.
  peer.def_property_readonly(
      "pipe_name", [](const nkPythonPeer& self) { return nameObject(self.pipeName()); },
      "The whole name of the pipe this Peer attached to.");
  peer.def_property("timeout", &nkPythonPeer::timeout, &nkPythonPeer::setTimeout,
                    "How long each wait for the host may take, in seconds (whole milliseconds, rounded up);\n"
                    "None waits without limit while the host lives.");
  // Takes and returns the Python object itself, so `with Peer() as peer` binds the very object
  // that was made and no second wrapper comes into play.
  peer.def("__enter__", [](py::object self) { return self; }, "__enter__(self, /)\n--\n\nReturns the Peer itself.");
  // Returns nothing, which Python sees as None: an exception raised in the `with` block goes on
  // after the Peer was closed.
  peer.def(
      "__exit__", [](nkPythonPeer& self, const py::object&, const py::object&, const py::object&) { self.close(); },
      py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
      "__exit__(self, /, exc_type, exc_value, traceback)\n--\n\nCloses the Peer.");
  peer.def("__repr__", [](nkPythonPeer& self) {
    std::string text = "<nkpipe.Peer pipe=" + std::string(py::repr(nameObject(self.pipeName())));
    // A closed Peer shows its name and state only; the timeout is left out.
    if (self.closed()) return text + " closed>";
    const std::optional<double> timeout = self.timeout();
    // Python's repr of the float gives the short form, 5.0 where std::to_string would write
    // 5.000000. A Peer on a pipe named demo reads <nkpipe.Peer pipe='demo' timeout=5.0>.
    return text + " timeout=" + (timeout ? std::string(py::repr(py::float_(*timeout))) : std::string("None")) + ">";
  }, "__repr__(self, /)\n--\n\nThe pipe's name and the timeout, or that the Peer is closed.");
  // pybind11 entered _nkpipe here, the module the class was defined in; help() and the class's
  // repr should show the package that users import.
  peer.attr("__module__") = "nkpipe";

  // No constructor is bound, so calling SharedFrame() from Python raises a TypeError; the
  // instances come from Peer.shared_frame.
  py::class_<nkPythonFrame> frame(module, "SharedFrame",
                                  "A frame the host lent in shared memory; see Peer.shared_frame.");
  frame.def_property_readonly("array", &nkPythonFrame::array,
                              "The read-only array over the slot; ValueError once released.");
  frame.def_property_readonly("released", &nkPythonFrame::released, "Whether the slot was handed back.");
  frame.def_property_readonly("sequence", &nkPythonFrame::sequence,
                              "Grows by one with every frame the host lends: gaps and order show here.");
  frame.def_property_readonly("frame_counter", &nkPythonFrame::frameCounter,
                              "The host's count of the frames it has captured, for plain requests too.");
  frame.def_property_readonly("capture_ns", &nkPythonFrame::captureNanoseconds,
                              "time.monotonic_ns() of the moment the host's capture ended.");
  frame.def_property_readonly("width", &nkPythonFrame::width, "The frame's width in pixels.");
  frame.def_property_readonly("height", &nkPythonFrame::height, "The frame's height in pixels.");
  frame.def("release", &nkPythonFrame::release,
            "release(self, /)\n--\n\nLets go of the array; the slot goes back to the host once no array over it\n"
            "is held any more, or when a request needs it (the kept array's pixels are copied\n"
            "first). Releasing again does nothing.");
  // Bound to the same method as the `array` property, so `with` gives the array and not the
  // SharedFrame, and entering a released frame raises the same ValueError.
  frame.def("__enter__", &nkPythonFrame::array, "__enter__(self, /)\n--\n\nThe read-only array over the slot.");
  // Returns None like the Peer's, so an exception from the block is not swallowed. A release()
  // called inside the block does no harm, as the second one does nothing.
  frame.def(
      "__exit__", [](nkPythonFrame& self, const py::object&, const py::object&, const py::object&) { self.release(); },
      py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
      "__exit__(self, /, exc_type, exc_value, traceback)\n--\n\nReleases the frame.");
  frame.def(
      "__array__",
      [](const nkPythonFrame& self, const py::object& dtype, const py::object& copy) -> py::object {
        // Comes first so that a released frame raises, whatever arguments were given.
        py::object array = self.array();
        // astype copies by default, even when the type is already uint8, so the result with a
        // dtype is independent of the slot and `copy` need not be looked at.
        if (!dtype.is_none()) return array.attr("astype")(dtype);
        // Only a true `copy` makes a new array. None and False both fall through to the array over
        // the slot itself, which costs no copy but counts as a kept array for as long as the
        // caller holds it.
        if (!copy.is_none() && copy.cast<bool>()) return array.attr("copy")();
        return array;
      },
      py::arg("dtype") = py::none(), py::arg("copy") = py::none(),
      "__array__(self, /, dtype=None, copy=None)\n--\n\n"
      "The array over the slot for numpy.asarray(frame) and the like; a new array with a dtype or\n"
      "copy=True. ValueError once released.");
  // Width comes before height, the other way round than in the array's shape: an array of shape
  // (480, 640, 4) shows as 640x480. It does not ask for the array, which would raise once the
  // frame is released.
  frame.def("__repr__", [](const nkPythonFrame& self) {
    return "<nkpipe.SharedFrame " + std::to_string(self.width()) + "x" + std::to_string(self.height()) +
           " sequence=" + std::to_string(self.sequence()) + " frame_counter=" + std::to_string(self.frameCounter()) +
           (self.released() ? " released>" : ">");
  }, "__repr__(self, /)\n--\n\nThe frame's size, sequence and frame counter, and whether it was released.");
  frame.attr("__module__") = "nkpipe";
}
