"""How saves into one checkpoint directory stay out of each other's way.

    <dir>/orbel.lock   flock'd exclusively by a commit; shared by a rank
                       while it creates its save's data file and locks it
    each data file     flock'd shared by its save from its creation until
                       it is committed or has failed

A commit, under the exclusive lock, replaces the record and then removes
the data file that the replaced record named, any data file that no live
save holds (a crashed save's) and any record left half-written by a
crashed commit. A data file that a save in progress holds is never
removed, and neither is the one the record names.

A SafetensorsWriter save also publishes its safetensors files under the
names save_pretrained gives them (model.safetensors, or model-0000k-of-
0000n.safetensors and model.safetensors.index.json): its files are written
under the save's own names (orbel-<save id>.<k>.data, which no safetensors
loader opens), and the commit links each to a temporary name, commits the
record, then renames the links over the published names, the index last.
A crash before the record leaves the previous checkpoint as it was for
every reader; one after it leaves the new record whole, and the published
names each whole (a rename is atomic), though a crash in the midst of
renaming several files can leave some of them the previous save's.
"""
import errno
import fcntl
import os
import warnings
from typing import Optional

from . import _format
from ._format import CheckpointError
from ._safetensors import INDEX_NAME

LOCK_NAME = "orbel.lock"
# What flock raises on a filesystem that has no locks to offer.
_NO_FLOCK = {errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS}
_warned_no_flock = set()


class HeldLock:
    """An open file with a flock on it; closing it (or dropping the last
    reference) releases the lock."""

    def __init__(self, fd: int):
        self.fd = fd

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __del__(self):
        self.close()


def _locked(path: str, how: int) -> HeldLock:
    """`path`, created if missing, with the flock `how` taken (waiting for
    it). Opened for writing too: NFS makes flock a byte-range lock, and an
    exclusive one of those needs a file open for writing."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, how)
    except BaseException:
        os.close(fd)
        raise
    return HeldLock(fd)


def _directory_lock(directory: str, how: int) -> Optional[HeldLock]:
    """The directory's lock, or None where its filesystem has no flock."""
    try:
        return _locked(os.path.join(directory, LOCK_NAME), how)
    except OSError as e:
        if e.errno not in _NO_FLOCK:
            raise
        if directory not in _warned_no_flock:
            _warned_no_flock.add(directory)
            warnings.warn(f"SharedFileWriter: the filesystem of {directory} does not support "
                          f"flock ({os.strerror(e.errno)}), so saves into it are not kept "
                          "apart: a commit removes only the data file of the checkpoint it "
                          "replaces, and files of crashed saves stay", stacklevel=3)
        return None


def hold_new_data_file(directory: str, data_path: str) -> tuple[Optional[HeldLock],
                                                                 Optional[OSError]]:
    """Creates this save's data file with a shared lock on it, under the
    directory's shared lock: a commit never sees the file unheld. Returns
    the lock to keep until the save is committed or has failed, or the
    error that kept it from being taken (this rank's open of the data file
    then usually fails too, and says so to every rank); (None, None) where
    the filesystem has no flock."""
    try:
        gate = _directory_lock(directory, fcntl.LOCK_SH)
        if gate is None:
            return None, None  # no flock here: said once already
        try:
            return _locked(data_path, fcntl.LOCK_SH), None
        finally:
            gate.close()
    except OSError as e:
        return None, e


PUBLISH_TMP_PREFIX = "orbel.publish-"


def commit(directory: str, metadata, save_id: str, publish=None) -> None:
    """Commits `metadata` as the record of `save_id`, then removes what
    that made garbage. `publish`, if given, is ([(the save's file name, its
    published name)], the index's bytes or None, is_published_name): the
    safetensors files to publish at the commit."""
    try:
        gate = _directory_lock(directory, fcntl.LOCK_EX)
    except OSError as e:
        _remove(os.path.join(directory, _format.data_file_name(save_id)))
        raise RuntimeError(f"SharedFileWriter: the checkpoint {directory} was not committed: "
                           f"its lock file {LOCK_NAME} could not be taken: {e}") from e
    try:
        try:
            replaced = _format.committed_save_id(directory)
        except CheckpointError:
            replaced = None  # its data file is unheld: the sweep below takes it
        staged = []
        try:
            if publish is not None:
                staged = _stage(directory, save_id, publish)
            _format.commit_record(directory, metadata, save_id)
        except BaseException:
            for tmp, _ in staged:
                _remove(tmp)
            _remove_unless_committed(directory, save_id)
            raise
        if publish is not None:
            _publish(directory, staged, publish[2])
        if replaced is not None and replaced != save_id:
            _remove(os.path.join(directory, _format.data_file_name(replaced)))
        if gate is not None:  # without the lock, a sweep could take a live save's files
            _sweep(directory, save_id, {src for src, _ in publish[0]} if publish else set())
    finally:
        if gate is not None:
            gate.close()


def _stage(directory: str, save_id: str, publish) -> list:
    """Links every safetensors file of the save, and writes the index, under
    temporary names: what can fail happens before the record is committed.
    Returns (temporary path, published path) pairs, the index last."""
    files, index, _ = publish
    staged = []
    try:
        for src, name in files:
            tmp = os.path.join(directory, f"{PUBLISH_TMP_PREFIX}{save_id}-{name}")
            _remove(tmp)
            os.link(os.path.join(directory, src), tmp)
            staged.append((tmp, os.path.join(directory, name)))
        if index is not None:
            name = INDEX_NAME
            tmp = os.path.join(directory, f"{PUBLISH_TMP_PREFIX}{save_id}-{name}")
            fd = os.open(tmp, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
            try:
                view = memoryview(index)
                while view:
                    view = view[os.write(fd, view):]
                os.fsync(fd)
            finally:
                os.close(fd)
            staged.append((tmp, os.path.join(directory, name)))
    except OSError as e:
        for tmp, _ in staged:
            _remove(tmp)
        raise RuntimeError(f"SafetensorsWriter: the checkpoint {directory} was not "
                           f"committed: its safetensors files could not be linked to the "
                           f"names they are published under: {e}") from e
    return staged


def _publish(directory: str, staged: list, is_published_name) -> None:
    """Renames the staged links over the published names, the index last,
    then removes what a previous save published that this one does not."""
    for tmp, final in staged:
        os.rename(tmp, final)
    keep = {os.path.basename(final) for _, final in staged}
    for name in os.listdir(directory):
        if is_published_name(name) and name not in keep:
            _remove(os.path.join(directory, name))
    _format.fsync_directory(directory)


def _remove_unless_committed(directory: str, save_id: str) -> None:
    """A failed commit's data file, unless the record names it after all
    (the rename done, the directory's sync failed)."""
    try:
        if _format.committed_save_id(directory) == save_id:
            return
    except CheckpointError:
        pass
    _remove(os.path.join(directory, _format.data_file_name(save_id)))


def _sweep(directory: str, committed: str, also_keep=frozenset()) -> None:
    """Removes what crashed saves and commits left: data files that no live
    save holds and the record does not name, and half-written records and
    links to publish (made only under the exclusive lock, which this commit
    holds)."""
    keep = {_format.data_file_name(committed), *also_keep}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if name.startswith((_format.RECORD_TMP_PREFIX, PUBLISH_TMP_PREFIX)):
            _remove(path)
        elif _format.is_data_file_name(name) and name not in keep:
            held = _unheld(path)
            if held is not None:
                _remove(path)
                held.close()


def _unheld(path: str) -> Optional[HeldLock]:
    """An exclusive lock on `path` if no save holds it, else None."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
    except OSError:
        return None  # gone already, or not ours to judge
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None  # a save in progress holds it (or it cannot be told)
    return HeldLock(fd)


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    except OSError as e:
        warnings.warn(f"SharedFileWriter: could not remove the stale file {path}: {e}",
                      stacklevel=3)
