// The process-wide objects of the interface layer (Log, Platform): created during static
// initialisation, before the entry point, and never destroyed.
#ifndef ULKA_SINGLETON_H
#define ULKA_SINGLETON_H

namespace KRO {
namespace ULKA {

template <class T>
class Singleton {
public:
    virtual ~Singleton() {}

    static T &instance() {
        createInstance();
        return *singleInstance;
    }

    // Every unit that uses T calls this from a static initialiser; only the first call creates.
    // Before the entry point runs there is one thread, so the check needs no lock.
    static void createInstance() {
        if (singleInstance == nullptr) {
            singleInstance = new T();
        }
    }

protected:
    static T *singleInstance;
};

template <class T>
T *Singleton<T>::singleInstance = nullptr;

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SINGLETON_H
