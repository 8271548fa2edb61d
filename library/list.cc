// The circular doubly linked list of copied data blocks.
#include "private.h"

#include <cstddef>

// Keeps each block in one allocation, links first and a copy of the caller's bytes right behind
// them, so callers hold plain data pointers and the header is found by stepping back one struct.
// The nodes form a ring in which the head's prev is the last node, so both ends are reached
// without a walk; a null list pointer means empty. The alignment keeps the data after the header
// suitably aligned for ordinary types.
struct alignas(std::max_align_t) zelk_list_st {
	zelk_list *next;
	zelk_list *prev;
	// the caller's data follows
};

namespace {

void *data_of(zelk_list *node)
{
	return node + 1;
}

zelk_list *node_of(const void *data)
{
	return const_cast<zelk_list *>(static_cast<const zelk_list *>(data) - 1);
}

zelk_list *link_new(zelk_list **list, const void *data, size_t n)
{
	// A huge n would otherwise wrap the sum and allocate too little for the copy.
	if (n > SIZE_MAX - sizeof(zelk_list))
		return nullptr;
	auto node = static_cast<zelk_list *>(zelk_malloc(sizeof(zelk_list) + n));
	if (!node)
		return nullptr;
	if (n)
		memcpy(data_of(node), data, n);
	if (zelk_list *head = *list) {
		node->next = head;
		node->prev = head->prev;
		// Must run before head->prev changes, as it still names the old last node.
		head->prev->next = node;
		head->prev = node;
	} else {
		node->next = node->prev = node;
		*list = node;
	}
	return node;
}

} // namespace

void *zelk_list_append(zelk_list **list, const void *data, size_t n)
{
	zelk_list *node = link_new(list, data, n);
	return node ? data_of(node) : nullptr;
}

void *zelk_list_prepend(zelk_list **list, const void *data, size_t n)
{
	// the end of the ring is just before the head
	zelk_list *node = link_new(list, data, n);
	if (!node)
		return nullptr;
	*list = node;
	return data_of(node);
}

void zelk_list_remove(zelk_list **list, void *elem)
{
	if (!list || !*list || !elem)
		return;
	zelk_list *node = node_of(elem);
	if (node->next == node) {
		*list = nullptr;
	} else {
		node->prev->next = node->next;
		node->next->prev = node->prev;
		if (*list == node)
			*list = node->next;
	}
	zelk_free(node);
}

void *zelk_list_getfirst(const zelk_list *list)
{
	return list ? data_of(const_cast<zelk_list *>(list)) : nullptr;
}

void *zelk_list_getlast(const zelk_list *list)
{
	return list ? data_of(list->prev) : nullptr;
}

void *zelk_list_getnext(const void *elem)
{
	// Wraps round: the last element yields the first, so callers must detect the end themselves.
	return elem ? data_of(node_of(elem)->next) : nullptr;
}

int zelk_list_browse(const zelk_list *list, zelk_list_browse_fn fn, void *ctx)
{
	if (!list)
		return -1;
	if (!fn)
		return 0;
	// read the links before each call, so fn may remove the node it is given
	const zelk_list *last = list->prev;
	for (zelk_list *node = const_cast<zelk_list *>(list);;) {
		zelk_list *next = node->next;
		// last was fixed before the loop, so nodes that fn appends are not visited.
		bool at_last = node == last;
		if (int rc = fn(ctx, data_of(node)))
			return rc;
		if (at_last)
			return 0;
		node = next;
	}
}

void zelk_list_free(zelk_list **list)
{
	if (!list)
		return;
	while (*list)
		zelk_list_remove(list, data_of(*list));
}
