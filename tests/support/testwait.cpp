/*
 * Five rounds also deliver events posted during earlier deliveries.
 */
#include "testwait.h"

#include <QCoreApplication>
#include <QEvent>

void drainEvents()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
