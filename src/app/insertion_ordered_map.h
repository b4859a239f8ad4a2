#pragma once
#include <algorithm>
#include <utility>
#include <vector>

// A small map that iterates in insertion order (registry, viewports): the
// order of registration and of assignment is what the layout reads.
// Assigning a key again through assign() moves it to the end.
template <class K, class V>
class InsertionOrderedMap {
  public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }

    iterator find(const K& key) {
        return std::find_if(items_.begin(), items_.end(),
                            [&](const value_type& v) { return v.first == key; });
    }
    const_iterator find(const K& key) const {
        return std::find_if(items_.begin(), items_.end(),
                            [&](const value_type& v) { return v.first == key; });
    }
    bool contains(const K& key) const { return find(key) != end(); }
    std::size_t count(const K& key) const { return contains(key) ? 1 : 0; }

    // The value of key, or a default-constructed one when absent.
    V get(const K& key) const {
        auto it = find(key);
        return it == end() ? V{} : it->second;
    }
    // Keeps the position of an existing key.
    void insert_or_assign(const K& key, V value) {
        auto it = find(key);
        if (it != end())
            it->second = std::move(value);
        else
            items_.emplace_back(key, std::move(value));
    }
    // Removes the key if present, then appends it as the newest entry.
    void assign(const K& key, V value) {
        erase(key);
        items_.emplace_back(key, std::move(value));
    }
    std::size_t erase(const K& key) {
        auto it = find(key);
        if (it == end()) return 0;
        items_.erase(it);
        return 1;
    }
    iterator erase(iterator it) { return items_.erase(it); }
    const value_type& front() const { return items_.front(); }

  private:
    std::vector<value_type> items_;
};
