// Word sets of the linguistic processor kept in sections of the database storage: a tree
// opened over a section reads the section's words in place (ids 1 to R) and keeps words
// appended later in memory (R + 1 on); a save writes the whole set into a section.
#pragma once

#include <cstdint>

#include "foundation/storage/fstorage.h"
#include "foundation/wordset/pat_tree.h"

// Null for a null allocator or storage, section id 0, a section that is neither there nor
// can be made, or damaged words. The section's data must outlive the tree.
pat_tree_t pat_tree_fs_open_ro(const ZAQAllocator* allocator, fstorage* storage,
                               uint32_t section_id);

// 0 or -1. Every word is written, the section's own ones first, so ids stay what they were;
// a tree that read its words from a section reads them from the saved section afterwards,
// whose data must then outlive it.
int pat_tree_fs_save(pat_tree_t tree, fstorage* storage, uint32_t section_id);

// The word of an id, null for 0 and ids above the count.
const char* pts_find_id(pat_tree_t tree, uint64_t id);
// Stored words plus appended words; 0 for a null tree.
uint64_t pts_items_count(pat_tree_t tree);
