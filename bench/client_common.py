"""What the bench clients share (standard library only): the service's memory
as /proc reports it, room for many sockets in this process, and the framing
of answers whose body has a Content-Length."""

import resource
import sys


def status_kib(pid, field):
    """A size in KiB from /proc/PID/status, such as VmRSS or VmHWM."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} line")


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def raise_file_limit(needed, who):
    """Raises this process's limit on open files to `needed`; the hard limit
    too when it is lower, which only root may do. Exits naming `who` when
    that is refused."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return
    if hard == resource.RLIM_INFINITY or hard >= needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
        return
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
    except (ValueError, OSError):
        sys.exit(f"{who}: need {needed} open files, hard limit is {hard}")


def split_answer(data):
    """The first answer in `data`, its body as long as its Content-Length says
    (none without the field): (status, body, end) once it is whole, `end`
    being where it stops in `data`; (status, None, None) while the body is
    still coming; (None, None, None) while the head is."""
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return None, None, None
    lines = data[:head_end].split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    end = head_end + 4 + length
    if len(data) < end:
        return status, None, None
    return status, data[head_end + 4 : end], end
