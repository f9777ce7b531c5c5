#pragma once

#include <string_view>

// Python that tells how a script failed as Python prints it, bounded in frames, in
// exceptions of a chain and in characters: account_of(failure, limit, own_frames).
// Shared by the checked script's helper and the demo host's runner of plain scripts,
// so that a failure costs the same bounded text either way.
inline constexpr std::string_view kScriptAccountSource = R"py(
import collections, traceback, types

FRAMES_AT_EACH_END = 25
CHAINED_EXCEPTIONS = 8
CAUSE = '\nThe above exception was the direct cause of the following exception:\n\n'
CONTEXT = '\nDuring handling of the above exception, another exception occurred:\n\n'

def told(make, instead):
    try:
        return make()
    except BaseException as error:
        return instead(error)

def linked(entries):
    chain = None
    for entry in reversed(entries):
        chain = types.TracebackType(chain, entry.tb_frame, entry.tb_lasti, entry.tb_lineno)
    return chain

def frame_lines(entries):
    return traceback.extract_tb(linked(entries)).format() if entries else []

def stack_lines(tb):
    head, tail, count = [], collections.deque(maxlen=FRAMES_AT_EACH_END), 0
    while tb is not None:
        (head if count < FRAMES_AT_EACH_END else tail).append(tb)
        count += 1
        tb = tb.tb_next
    if count == 0:
        return []
    lines = ['Traceback (most recent call last):\n'] + frame_lines(head)
    left_out = count - len(head) - len(tail)
    if left_out:
        lines.append('  ... %d frames left out ...\n' % left_out)
    return lines + frame_lines(list(tail))

# As Python prints the exception's own line, but a message beyond the bound is cut
# before it is put in the line, which would copy all of it once more.
def exception_lines(error, limit):
    text = told(lambda: str(error), lambda problem: '')
    if len(text) <= limit:
        return traceback.format_exception_only(type(error), error)
    kind = type(error)
    name = kind.__qualname__ if kind.__module__ in ('__main__', 'builtins') else kind.__module__ + '.' + kind.__qualname__
    return ['%s: %s\n' % (name, text[:limit])]

# As Python prints an exception, but with at most FRAMES_AT_EACH_END frames from
# either end of each traceback and the CHAINED_EXCEPTIONS latest of a chain, so that
# a script that raised the recursion limit costs the host no seconds or gigabytes here,
# and no more than `limit` characters. The first `own_frames` frames of the failure's
# traceback are the runner's own, not the script's.
def account_of(failure, limit, own_frames):
    chain, seen, error = [], set(), failure
    while error is not None and id(error) not in seen and len(chain) < CHAINED_EXCEPTIONS:
        seen.add(id(error))
        chain.append(error)
        error = error.__cause__ if error.__cause__ is not None else None if error.__suppress_context__ else error.__context__
    lines = ['(earlier exceptions of the chain left out)\n'] if error is not None and id(error) not in seen else []
    for index in range(len(chain) - 1, -1, -1):
        error = chain[index]
        tb = error.__traceback__
        if error is failure:
            for _ in range(own_frames):
                tb = tb.tb_next if tb is not None else None
        lines.extend(stack_lines(tb))
        lines.extend(exception_lines(error, limit))
        if index > 0:
            lines.append(CAUSE if chain[index - 1].__cause__ is error else CONTEXT)
    return ''.join(lines)[:limit]

def type_name(kind):
    return kind.__qualname__ if kind.__module__ == 'builtins' else kind.__module__ + '.' + kind.__qualname__
)py";
