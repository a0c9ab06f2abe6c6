// How a file system takes bytes written over a file's old ones, and so how the room for every new byte
// is held before the first old one changes: reserved, grown to first, or cloned in whole.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace shell::saving {

enum class Keeping {
    // Overwritten blocks stay where they are, so a reservation of the new length (fallocate, charged to
    // any quota) holds the room, or else growing the file to its new length first does: ext4, tmpfs,
    // f2fs, XFS for a file that shares no block, the FAT, exFAT and NTFS of the kernel or of a FUSE
    // program that owns a block device (ntfs-3g, exfat-fuse), and overlayfs whose upper layer is one.
    InPlace,
    // Every other: copy-on-write, where each overwritten block needs a new one that no look at free
    // space can promise (btrfs, bcachefs, ZFS, XFS blocks shared with a reflinked copy), or a layer whose
    // own type does not tell how the one below writes (overlayfs over any other, FUSE over files,
    // network file systems). Only a clone moves complete new bytes in without new blocks.
    Elsewhere,
};

// The mount the descriptor `fd` lies on, 0 where that cannot be told: a clone is made only within one.
std::uint64_t mount_id(int fd);

// How the file system of the file `fd` (as `st` found it) keeps overwritten bytes; Elsewhere where
// that cannot be told.
Keeping keeping_of(int fd, const struct stat& st);

// Whether a new file in the folder `dir` is best reserved before it is filled: where blocks stay in
// place, a reservation fails a disk too small at once. On the others it gains nothing (the file goes on
// any failure) and costs: btrfs never compresses preallocated blocks, and charges them to a quota whole.
bool reserve_new_files(int dir);

// Holds the room for `size` bytes written over the file `fd` of `old_size` bytes in place: its new
// length reserved, else grown to first. 0, or the error.
int hold_in_place(int fd, std::uint64_t old_size, std::uint64_t size);

// Whether the file system makes clones between files in the folder `dir`, asked with an empty clone
// from the empty file `from` that lies there, which changes nothing.
bool clones_in(int dir, int from);

// Errors of a clone that say the file system makes none (or none between these two files).
bool no_clone(int e);

// Moves the complete new bytes of the file `from` over the first bytes of the file `to` (of `old_size`
// bytes, whose blocks are `block` bytes) by sharing their blocks, which needs no new one: 0, or the
// error, with nothing changed.
int clone_over(int to, int from, std::uint64_t old_size, std::uint64_t size, std::uint64_t block);

// Gives back what a failed write in place took beyond the file `old` was: the blocks reserved past its
// end and new bytes after its old length. A file that holds no more than it did is left alone, and one
// already cut shorter keeps its length.
void give_back(int fd, const struct stat& old);

}  // namespace shell::saving
