#pragma once

// How many page tables of other processes map the first page of a shared object, by
// the kernel's own count (/proc/kpagecount), for the objects whose users a look at
// the processes' maps cannot all see: maps it may not read, processes /proc hides,
// processes of other PID namespaces. Every end of a pipe touches the first page of
// what it maps at once (the library reads its header there), and a touched page
// stays in a mapping's page table while no swap can take it away; a mapping never
// touched holds no page and is not counted. The look's own mapping of the page is
// never inherited by a child forked meanwhile, which would then map the object.
//
// The count of the object open at `fd` (read-only will do) less this process's own
// mappings of that page; -1 when it cannot be told: the count and the frame numbers
// are root's, a swap area may have taken the page from some mappings, the object is
// empty, or its page belongs to a large folio, whose count is not one page's.
int nkFirstPageMappingsElsewhere(int fd);
